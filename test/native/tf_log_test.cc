#include "formats/tf_log.h"

#include <gtest/gtest.h>

#include <string>

using kelvastrom::drop_tf_log_records;
using kelvastrom::tf_min_log_level;

TEST(TfMinLogLevel, ReadAsTensorFlowReadsIt) {
  const struct {
    const char* value;
    int level;
  } cases[] = {
      {nullptr, 0}, {"", 0},  {"0", 0},   {"1", 1},    {"2", 2},     {"3", 3},
      {" 2", 2},    {"2x", 2}, {"x2", 0}, {"-1", 0},   {"7", 3},     {"99999999999999999999", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tf_min_log_level(c.value), c.level) << (c.value ? c.value : "(unset)");
  }
}

namespace {

// What TensorFlow 2.22 printed at start-up with oneDNN on, before absl's
// initialisation and after it.
const std::string kNotice =
    "WARNING: All log messages before absl::InitializeLog() is called are written to STDERR\n";
const std::string kInfo =
    "I0000 00:00:1797833391.554620    9804 port.cc:153] oneDNN custom operations are on.\n";
const std::string kInfoTwoLines =
    "I1221 06:12:34.123456   10117 cpu_feature_guard.cc:227] This TensorFlow binary is optimized.\n"
    "To enable the following instructions: AVX2 AVX512F FMA, rebuild TensorFlow.\n";
const std::string kWarning = "W0000 00:00:1797833391.6    9804 env.cc:12] a warning\n";
const std::string kError = "E1221 06:12:34.5 9804 loader.cc:7] an error\n";
const std::string kFatal = "F0000 00:00:1797833391.7 9804 cpu_feature_guard.cc:1] no AVX\n";
const std::string kOther = "someone else's line\n";

}  // namespace

TEST(DropTfLogRecords, KeepsWhatTheLevelShows) {
  // A line of another writer is told from a record's continuation by its
  // place only: here it comes first.
  const std::string all = kOther + kNotice + kInfo + kInfoTwoLines + kWarning + kError + kFatal;
  const struct {
    int level;
    std::string kept;
  } cases[] = {
      {0, all},
      {1, kOther + kWarning + kError + kFatal},
      {2, kOther + kError + kFatal},
      {3, kOther + kFatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drop_tf_log_records(all, c.level), c.kept) << "level " << c.level;
  }
}

TEST(DropTfLogRecords, LinesThatOnlyLookLikeRecordsAreKept) {
  const std::string cases[] = {
      "I0000 the date is short\n",
      "I00000 00:00:1.5 1 port.cc:153] five digits of date\n",
      "X0000 00:00:1.5 1 port.cc:153] not a severity\n",
      "I0000 00:00:1.5 port.cc:153] no thread\n",
      "I0000 00:00:1.5 1 port.cc] no line number\n",
      "I0000 00:00:1.5 1 port.cc:15x] a line number that is not one\n",
      "I0000 00:00:1.5 1 port.cc:153]no space after\n",
      "WARNING: something else\n",
      "",
      "a last line without its end",
  };
  for (const auto& line : cases) EXPECT_EQ(drop_tf_log_records(line, 3), line);
}

TEST(DropTfLogRecords, ContinuationLinesGoWithTheirRecord) {
  EXPECT_EQ(drop_tf_log_records(kInfoTwoLines + kError, 1), kError);
  EXPECT_EQ(drop_tf_log_records(kError + kInfoTwoLines, 1), kError);
  // After a dropped record, any line but a record's first or the notice is
  // taken as its continuation; the notice ends it.
  EXPECT_EQ(drop_tf_log_records(kInfo + kOther, 1), "");
  EXPECT_EQ(drop_tf_log_records(kInfo + kNotice + kOther, 1), kOther);
  // A record cut short (the capture ended within it) is still one.
  EXPECT_EQ(drop_tf_log_records(kOther + "I0000 00:00:1.5 1 port.cc:153] cut", 1), kOther);
}
