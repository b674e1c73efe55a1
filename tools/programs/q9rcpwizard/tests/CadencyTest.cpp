// The cadence model: validation of measured intervals as a table of record
// lists, the registry's letters, comparison and the timing by transitions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CpWizard.h"
#include "ZCadency.h"

namespace {

// Feeds hand-written (tone, ms) records into ZCadency and checks what it makes of them. The
// Validate table drives AddValue and then TryValidate, whose result is 0 for a cadence found, 1
// for not decided yet and 2 for none. The single tests after it cover the tick-driven inputs, the
// text form and the comparison. Registered cadences sit in a static registry, so the test of the
// letters empties it with Finalize before and after its work.
typedef std::vector<std::pair<int, int>> Records;  // (tone, ms)

const int D = zmtDial, S = zmtSilence, E = zmtEndOf425, V = zmtVoice;

// n periods of a pattern, then the newest record (a tone just begun).
Records Periods(const Records& pattern, int n, bool next = true) {
  Records out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  // The newest record has not ended, so its length must not count: 123456 ms would spoil a match
  // if it were compared. Four ringbacks without this record stay undecided (1), with it they
  // validate (0).
  if (next) out.push_back({D, 123456});
  return out;
}

Records Join(Records a, const Records& b) {
  // a is a copy, so shared patterns such as kTwoPairs stay as they are.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ValidateCase {
  const char* name;
  int type;
  Records records;
  int result;
  Records values;  // after a success
  int tolerance;
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, Records) {
  const ValidateCase& c = GetParam();
  ZCadency cadence(false);
  for (const auto& r : c.records) cadence.AddValue(static_cast<ZMixerTone>(r.first), r.second);
  // Starts outside the percent range, so the 100 expected after a success has to come from
  // TryValidate.
  int progress = -1;
  EXPECT_EQ(cadence.TryValidate(c.type, 0, progress, false), c.result) << c.name;
  if (c.result == 0) {
    Records got;
    for (int i = 0; i < cadence.ValueCount(); ++i) got.push_back({cadence.GetValue(i)->tone, cadence.GetValue(i)->value});
    EXPECT_EQ(got, c.values) << c.name;
    EXPECT_EQ(cadence.tolerance, c.tolerance) << c.name;
    EXPECT_EQ(cadence.repeats, 2);
    // A type above 4 is stored as 4; the last table case passes 9.
    EXPECT_EQ(cadence.type, c.type > 4 ? 4 : c.type);
    EXPECT_EQ(progress, 100);
  } else {
    EXPECT_EQ(cadence.ValueCount(), static_cast<int>(c.records.size())) << c.name << ": records kept";
  }
  // A decision ends the measurement.
  const bool decided = c.result != 1 && !c.records.empty();
  // Results 0 and 2 close the cadence to AddValue, so the count stays; 1 leaves it open. The case
  // without records returns 2 and still accepts one, hence the test for empty records.
  const int before = cadence.ValueCount();
  cadence.AddValue(zmtDial, 1);
  EXPECT_EQ(cadence.ValueCount() == before, decided) << c.name;
}

const Records kRing = {{D, 1000}, {S, 4000}};
// Intervals stray by up to 40 ms, inside the tolerance of 160. The first tone and the mean, (1000
// + 1040 + 960 + 1000) / 4, are both 1000, so the expected values do not tell which of them is
// stored.
const Records kRingWobble = {{D, 1000}, {S, 4000}, {D, 1040}, {S, 3960}, {D, 960}, {S, 4040}, {D, 1000}, {S, 4000}};
const Records kShort = {{D, 250}, {S, 250}};
const Records kTwoPairs = {{D, 300}, {S, 200}, {D, 300}, {S, 2000}};

// The periods needed depend on the pattern: 1000/4000 passes with 4 and not with 3, 250/250 with 6
// and not with 5, the two pairs with 4 and not with 3. A break after two whole ringback periods
// still yields the cadence, while one inside the second period of kTwoPairs gives 2. For type 0
// the leading 700 ms interval is left out of the match.
INSTANTIATE_TEST_SUITE_P(
    Cadency, Validate,
    ::testing::Values(
        ValidateCase{"none", 1, {}, 2, {}, 0}, ValidateCase{"one record", 1, {{D, 1000}}, 1, {}, 0},
        ValidateCase{"two records of a dial tone", 0, {{D, 1000}, {S, 4000}}, 1, {}, 0},
        ValidateCase{"ringback four times, no next record", 1, Periods(kRing, 4, false), 1, {}, 0},
        ValidateCase{"ringback four times", 1, Join(kRingWobble, {{D, 5}}), 0, {{D, 1000}, {S, 4000}}, 160},
        ValidateCase{"ringback three times", 1, Periods(kRing, 3), 1, {}, 0},
        ValidateCase{"tone ends reported before silence",
                     1,
                     {{D, 1000}, {E, 0}, {S, 4000}, {D, 1000}, {E, 0}, {S, 4000}, {D, 1000}, {E, 0},
                      {S, 4000}, {D, 1000}, {E, 0}, {S, 4000}, {D, 1}},
                     0,
                     {{D, 1000}, {S, 4000}},
                     160},
        ValidateCase{"silence and voice before the first tone", 1, Join({{S, 700}, {V, 300}}, Periods(kRing, 4)), 0,
                     {{D, 1000}, {S, 4000}}, 160},
        ValidateCase{"dial tone: first interval ignored", 0, Join({{D, 700}}, Periods(kRing, 4)), 0,
                     {{D, 1000}, {S, 4000}}, 160},
        ValidateCase{"short pattern, fifth repetition", 2, Periods(kShort, 6), 0, {{D, 250}, {S, 250}}, 40},
        ValidateCase{"short pattern, fourth repetition", 2, Periods(kShort, 5), 1, {}, 0},
        ValidateCase{"two pairs, third period", 1, Periods(kTwoPairs, 4), 0, kTwoPairs, 40},
        ValidateCase{"two pairs, second period", 1, Periods(kTwoPairs, 3), 1, {}, 0},
        ValidateCase{"mismatch after a period", 3, Join(Periods(kRing, 2, false), {{D, 500}, {S, 4000}, {D, 9}}), 0,
                     {{D, 1000}, {S, 4000}}, 160},
        ValidateCase{"mismatch before a period", 1, Join(kTwoPairs, {{D, 300}, {S, 200}, {D, 500}, {S, 2000}, {D, 9}}), 2,
                     {}, 0},
        ValidateCase{"four distinct pairs", 1,
                     {{D, 100}, {S, 200}, {D, 300}, {S, 400}, {D, 500}, {S, 600}, {D, 700}, {S, 800}, {D, 9}}, 2, {},
                     0},
        ValidateCase{"type above 4", 9, Periods(kRing, 4), 0, {{D, 1000}, {S, 4000}}, 160}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) {
      std::string n;
      // gtest wants letters, digits and underscores here: "one record" becomes one_record. Names
      // that differ in punctuation alone would collide. The cast keeps isalnum defined for
      // negative char values.
      for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST(Cadency, FinalValidationCommitsASeenPeriod) {
  ZCadency cadence(false);
  for (const auto& r : Periods(kRing, 2)) cadence.AddValue(static_cast<ZMixerTone>(r.first), r.second);
  int progress = 0;
  EXPECT_EQ(cadence.TryValidate(1, 0, progress, false), 1);
  EXPECT_TRUE(cadence.periodSeen);
  // Two periods are too few for the ordinary check above, but with periodSeen set the final one
  // accepts them.
  EXPECT_EQ(cadence.TryValidate(1, 0, progress, true), 0);
  EXPECT_EQ(cadence.ToString(), "1000,4000");
  // A record arriving after the commit changes nothing.
  cadence.AddTickValue(zmtSilence, 999999);
  EXPECT_EQ(cadence.ToString(), "1000,4000");
}

TEST(Cadency, LiveRecordsTakeTheirDurations) {
  ZCadency cadence(false);
  cadence.AddTickValue(zmtDial, 10000);
  cadence.AddTickValue(zmtSilence, 11000);
  cadence.AddTickValue(zmtDial, 15000);
  // Each new tick turns the record before it into a duration: 11000 - 10000 = 1000, 15000 - 11000
  // = 4000. The newest still holds its raw tick.
  EXPECT_EQ(cadence.ToString(), "1000,4000,15000");
  EXPECT_FALSE(cadence.TestContinuousTone());
  ZCadency one(false);
  one.AddTickValue(zmtDial, 5);
  one.AddTickValue(zmtVoice, 9);
  EXPECT_TRUE(one.TestContinuousTone());
}

TEST(Cadency, RegistryLetters) {
  ZCadency::Finalize();
  ZCadency* a = new ZCadency(true);
  ZCadency* b = new ZCadency(true);
  ZCadency* c = new ZCadency(true);
  ZCadency loose(false);
  // loose gets the next letter without joining the registry: after b is deleted the count is 2,
  // for a and c.
  EXPECT_EQ(a->id + b->id + c->id + loose.id, "ABCD");
  EXPECT_EQ(ZCadency::GetCadency('B'), b);
  delete b;
  // Letters follow the index, so c moves up from C when b goes.
  EXPECT_EQ(c->id, "B");
  EXPECT_EQ(ZCadency::Count(), 2u);
  EXPECT_EQ(ZCadency::FindCadencyIndex(c), 1);
  // Empties the registry but leaves the objects alive; a and c are added again below.
  ZCadency::RemoveAll();
  EXPECT_EQ(ZCadency::Count(), 0u);
  ZCadency::AddCadency(a);
  ZCadency::AddCadency(c);
  ZCadency::RemoveAll();
  delete a;  // no longer in the registry: nothing re-lettered
  EXPECT_EQ(c->id, "B");
  ZCadency::AddCadency(c);
  // Index 5 lies past the single entry and must do no harm; index 0 then takes c out.
  ZCadency::RemoveCadency(5);
  ZCadency::RemoveCadency(0);
  EXPECT_EQ(ZCadency::Count(), 0u);
  ZCadency::Finalize();
  EXPECT_EQ(ZCadency::Count(), 0u);
}

TEST(Cadency, CompareCopyAndTexts) {
  ZCadency ring(false), other(false), shorter(false);
  // The text holds repeats, tolerance and then the values; ToString gives back the values alone.
  ring.FromString("2,160,1000,4000");
  other.FromString("2,50,1040,3960,77");
  shorter.FromString("2,160,1000");
  EXPECT_EQ(ring.repeats, 2);
  EXPECT_EQ(ring.tolerance, 160);
  // Compare wants a partner for each value of its argument, so swapping the two sides changes the
  // answer. Both differences are 40 ms, within the smaller tolerance of 50 but not within the 39
  // set below.
  EXPECT_TRUE(other.Compare(&ring));    // other's extra record is ignored
  EXPECT_FALSE(ring.Compare(&other));   // ring lacks one of other's
  EXPECT_FALSE(shorter.Compare(&ring));
  other.tolerance = 39;
  EXPECT_FALSE(other.Compare(&ring));   // the smaller tolerance counts

  ZCadency copy(false);
  ring.name = "Chamando";
  ring.type = 1;
  copy.Copy(&ring);
  EXPECT_EQ(copy.ToString(), "1000,4000");
  EXPECT_EQ(copy.name + copy.id + std::to_string(copy.type), "Chamando" + ring.id + "1");

  ZCadency empty(false);
  // The preset x shows that the string is overwritten even when there are no values.
  std::string values = "x";
  empty.GetStringOfValues(&values);
  EXPECT_EQ(values, "");
  EXPECT_EQ(empty.ToString(), "----");
  empty.FromString("x,,y");
  EXPECT_EQ(empty.repeats, 0);
  EXPECT_EQ(empty.ValueCount(), 0);
}

TEST(Cadency, TicTimesDistinctIntervals) {
  ZCadency cadence(false);
  EXPECT_EQ(cadence.Tic(zmtSilence), "");
  EXPECT_EQ(cadence.Tic(zmtDial), "");
  // Timing begins at the second dial tone; the silence and the first tone return an empty text.
  EXPECT_EQ(cadence.Tic(zmtDial), "Inicio");
  EXPECT_EQ(cadence.tickState, 1);
  // Tic is given no time, so the intervals here cannot be foreseen. The wide tolerance folds the
  // second dial interval into the first, leaving one dial and one silence value.
  cadence.tolerance = 100000;  // every interval of a tone within reach
  cadence.Tic(zmtEndOf425);
  cadence.Tic(zmtDial);
  cadence.Tic(zmtEndOf425);
  cadence.Tic(zmtVoice);  // ignored
  EXPECT_EQ(cadence.ValueCount(), 2);
  EXPECT_EQ(cadence.GetValue(0)->tone, zmtDial);
  EXPECT_EQ(cadence.GetValue(1)->tone, zmtSilence);
}

TEST(CpWizard, KindsAndGaugePercent) {
  EXPECT_EQ(cadenceFromNumber(2), zctBusy);
  EXPECT_EQ(cadenceFromNumber(4), zctUnknown);
  EXPECT_EQ(cadenceFromNumber(77), zctUnknown);
  EXPECT_EQ(cadenceName(zctFastBusy), "Ocupado r\341pido");
  EXPECT_EQ(cadenceDescription(zctDialTone), "Ocupa\347\343o (dial tone)");
  EXPECT_EQ(cadenceName(zctUnknown), "Desconhecido");
  EXPECT_EQ(cadenceDescription(static_cast<ZCandenceType>(-1)), "Desconhecido");
  const struct {
    unsigned base;
    int progress;
    unsigned percent;
  } cases[] = {{50, 60, 65}, {50, 100, 75}, {75, 100, 99}, {75, 0, 75}, {0, 3, 0}, {0, 400, 25}};
  // The table fits base plus a quarter of progress, with progress capped at 100 and the sum at 99:
  // 50 + 60 / 4 = 65, 75 + 25 gives 99, and 3 / 4 rounds down to 0.
  for (const auto& c : cases) EXPECT_EQ(detection_percent(c.base, c.progress), c.percent) << c.base << " " << c.progress;
}

}  // namespace
