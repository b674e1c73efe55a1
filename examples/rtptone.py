#!/usr/bin/env python3
"""Checks the tone in an A-law RTP stream.

Reads the packets as tshark prints them (one per line: payload type,
sequence number, payload in hexadecimal) and finds the longest run of
20 ms frames above the noise floor: its frequency (zero crossings), its
level (dBFS, a full-scale sine being 0 dBFS), its length and the share of
its power at that frequency. Prints what it found; the exit status is 0
when that is the tone expected, in A-law packets none of which was lost,
1 otherwise.

  tshark ... -T fields -e rtp.p_type -e rtp.seq -e rtp.payload |
    rtptone.py FREQUENCY LEVEL SECONDS
"""
import math
import sys

FRAME = 160  # 20 ms at 8000 Hz
FULL_SCALE_RMS = 32768 / math.sqrt(2)


def alaw_to_linear(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


ALAW = [alaw_to_linear(a) for a in range(256)]


def read_packets(lines):
    packets = []
    for line in lines:
        fields = line.split()
        if len(fields) == 3:
            packets.append((int(fields[0]), int(fields[1]), bytes.fromhex(fields[2])))
    return packets


def dbfs(samples):
    if not samples:
        return -math.inf
    rms = math.sqrt(sum(x * x for x in samples) / len(samples))
    return 20 * math.log10(rms / FULL_SCALE_RMS) if rms > 0 else -math.inf


def tone_run(samples, floor_db):
    """The longest run of whole frames above floor_db: (first, end) sample indexes."""
    best, start = (0, 0), None
    frames = len(samples) // FRAME
    for f in range(frames + 1):
        loud = f < frames and dbfs(samples[f * FRAME:(f + 1) * FRAME]) > floor_db
        if loud and start is None:
            start = f
        elif not loud and start is not None:
            if f - start > (best[1] - best[0]) // FRAME:
                best = (start * FRAME, f * FRAME)
            start = None
    return best


def frequency(samples):
    """From the first to the last rising zero crossing, interpolated."""
    crossings = [i - 1 + samples[i - 1] / (samples[i - 1] - samples[i])
                 for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * 8000.0 / (crossings[-1] - crossings[0])


def power_share(samples, f):
    """Share of the signal's power at f (Goertzel; 1 for a pure tone)."""
    k = 2 * math.cos(2 * math.pi * f / 8000.0)
    s1 = s2 = energy = 0.0
    for x in samples:
        energy += x * x
        s1, s2 = x + k * s1 - s2, s1
    if energy <= 0:
        return 0.0
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * len(samples) / 2)


def main():
    want_freq, want_level, want_seconds = (float(a) for a in sys.argv[1:4])
    packets = read_packets(sys.stdin)
    if not packets:
        print("no RTP packet reached the SIP end")
        return 1
    types = sorted({p[0] for p in packets})
    sizes = sorted({len(p[2]) for p in packets})
    gaps = sum(1 for a, b in zip(packets, packets[1:]) if (b[1] - a[1]) % 65536 != 1)
    print("RTP at the SIP end: %d packets, payload type %s, %s bytes each, %s" %
          (len(packets), ",".join(map(str, types)), ",".join(map(str, sizes)),
           "sequence unbroken" if gaps == 0 else "%d sequence breaks" % gaps))
    samples = [ALAW[b] for p in packets for b in p[2]]
    floor = want_level - 15
    first, end = tone_run(samples, floor)
    if end - first < 3 * FRAME:
        print("no tone: nothing above %.1f dBFS for 60 ms (the stream at %.1f dBFS)" % (floor, dbfs(samples)))
        return 1
    # The run's edge frames hold its onset and its end.
    inner = samples[first + FRAME:end - FRAME]
    seconds = (end - first) / 8000.0
    freq = frequency(inner)
    level = dbfs(inner)
    share = power_share(inner, freq) if inner else 0.0
    print("tone found: %.1f Hz at %.1f dBFS for %.2f s, %.1f%% of its power at that frequency" %
          (freq, level, seconds, 100 * share))
    ok = (types == [8] and gaps == 0 and abs(freq - want_freq) <= want_freq * 0.01 and abs(level - want_level) <= 1.0
          and seconds >= want_seconds - 0.1 and share >= 0.9)
    print("expected: %.0f Hz at %.1f dBFS for %.2f s, A-law (payload type 8), no packet lost: %s" %
          (want_freq, want_level, want_seconds, "ok" if ok else "NOT FOUND"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
