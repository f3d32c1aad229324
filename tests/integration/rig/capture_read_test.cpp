// Reading the chip model's capture while it writes: a file that ends inside
// its last record is a finished capture's fault, but for a live capture
// only a record not yet whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/chipmodel/btsnoop.h"

namespace zml::chipmodel {
namespace {

TEST(CaptureReadTest, LiveReadLeavesARecordCutShortForLater) {
  char tmpl[] = "/tmp/zml-capture-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string path = tmpl;
  {
    BtsnoopWriter w;
    ASSERT_TRUE(w.open(path));
    const uint8_t cmd[] = {0x01, 0x03, 0x0C, 0x00};            // Reset
    const uint8_t evt[] = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};  // its Command Complete
    ASSERT_TRUE(w.write(Direction::kToController, cmd, sizeof(cmd), 1700000000000000ULL));
    ASSERT_TRUE(w.write(Direction::kToHost, evt, sizeof(evt), 1700000000001000ULL));
    w.close();
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  // The first part of a third record: its header promises 7 bytes, 3 follow.
  const uint8_t partial[] = {0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x0E, 0x04};
  ASSERT_EQ(std::fwrite(partial, 1, sizeof(partial), f), sizeof(partial));
  std::fclose(f);

  std::vector<BtsnoopRecord> recs;
  std::string error;
  EXPECT_FALSE(read_btsnoop(path, &recs, &error));
  EXPECT_EQ(error, "truncated record");
  error.clear();
  ASSERT_TRUE(read_btsnoop(path, &recs, &error, /*live=*/true)) << error;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].packet, (std::vector<uint8_t>{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  // A header cut short is likewise left for later.
  ASSERT_EQ(truncate(path.c_str(), off_t(16 + 2 * 24 + 4 + 7 + 10)), 0);
  ASSERT_TRUE(read_btsnoop(path, &recs, &error, /*live=*/true)) << error;
  EXPECT_EQ(recs.size(), 2u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zml::chipmodel
