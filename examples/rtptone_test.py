#!/usr/bin/env python3
"""rtptone.py on A-law streams made by sox, as tshark would print them:
the verdict and the figures it reports, for the tone the demo expects and
for streams that differ from it in one way each."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SILENCE = "d5" * 192


def stream(synth, payload_type=8, lose=None):
    """Half a second of silence, the sox synth arguments, half a second of
    silence (or more, to the end of a packet), as 24 ms packets; packet
    `lose` left out."""
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "tone.al")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", "-t", "al", raw, "synth"] + synth,
                       check=True)
        audio = SILENCE * 20 + open(raw, "rb").read().hex() + SILENCE * 21
    packets = [audio[i:i + 384] for i in range(0, len(audio) - 383, 384)]
    return "".join("%d\t%d\t%s\n" % (payload_type, (65530 + n) % 65536, p) for n, p in enumerate(packets)
                   if n != lose)


def check(text):
    run = subprocess.run([sys.executable, os.path.join(HERE, "rtptone.py"), "1000", "-10", "2"], input=text,
                         capture_output=True, text=True)
    return run.returncode, run.stdout


CASES = [
    # name, stream, exit status, texts the report holds
    ("the tone", stream(["2", "sine", "1000", "vol", "-10dB"]), 0,
     ["payload type 8, 192 bytes each, sequence unbroken", "tone found: 1000.0 Hz at -10.0 dBFS for 2.0",
      "100.0% of its power", ": ok"]),
    ("another frequency", stream(["2", "sine", "1020", "vol", "-10dB"]), 1, ["1020.0 Hz", "NOT FOUND"]),
    ("3 dB low", stream(["2", "sine", "1000", "vol", "-13dB"]), 1, ["at -13.0 dBFS", "NOT FOUND"]),
    ("too short", stream(["1.5", "sine", "1000", "vol", "-10dB"]), 1, ["for 1.5", "NOT FOUND"]),
    ("u-law payload type", stream(["2", "sine", "1000", "vol", "-10dB"], payload_type=0), 1,
     ["payload type 0,", "NOT FOUND"]),
    ("a packet lost", stream(["2", "sine", "1000", "vol", "-10dB"], lose=40), 1,
     ["1 sequence breaks", "NOT FOUND"]),
    ("two tones", stream(["2", "sine", "1000", "sine", "1300", "remix", "1,2", "vol", "-10dB"]), 1, ["NOT FOUND"]),
    ("silence", stream(["2", "sine", "1000", "vol", "-80dB"]), 1, ["no tone: nothing above -25.0 dBFS"]),
    ("no packet", "", 1, ["no RTP packet reached the SIP end"]),
]


def main():
    failed = 0
    for name, text, status, expected in CASES:
        got, out = check(text)
        missing = [e for e in expected if e not in out]
        if got != status or missing:
            failed += 1
            print("FAIL %s: exit %d (want %d), missing %s\n%s" % (name, got, status, missing, out))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
