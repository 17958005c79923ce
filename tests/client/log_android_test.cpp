// The system-log layer: lineLog's cutting of a stream into records, and, in a process of its
// own, log_init routing the logger and the program's standard streams to the system log while
// descriptors 1 and 2 stay untouched.
#include "client/log_android.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/client/helpers/child.h"

namespace {

using Record = std::pair<int, std::string>;

// Runs lineLog over a pipe fed with `input`, closed at the end; returns every record.
std::vector<Record> lineLogOver(const std::string& input, int prio) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::vector<Record> records;
  std::thread reader([&] {
    client::lineLog(fds[0], prio, [&](int p, const char* tag, const char* text) {
      EXPECT_STREQ(tag, "orvane");
      records.emplace_back(p, text);
    });
  });
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(done, input.size());
  ::close(fds[1]);
  reader.join();
  return records;
}

TEST(LineLog, CutsLinesIntoRecordsAndEndsWithTheEndOfFileText) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"3000-byte line in pieces",
       std::string(3000, 'a') + "\n",
       {std::string(1024, 'a'), std::string(1024, 'a'), std::string(952, 'a'), " EOF"}},
      {"exactly 1024 bytes, then its line feed",
       std::string(1024, 'b') + "\nnext\n",
       {std::string(1024, 'b'), "", "next", " EOF"}},
      {"CRLF and LF endings, empty line, unterminated tail",
       "one\r\ntwo\n\ntail",
       {"one", "two", "", "tail", " EOF"}},
      {"CRLF straddling the buffer: the piece, then the empty rest of its line",
       std::string(1023, 'c') + "\r\nafter\n",
       {std::string(1023, 'c'), "", "after", " EOF"}},
      {"nothing at all", "", {" EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> got = lineLogOver(c.input, ANDROID_LOG_ERROR);
    std::vector<std::string> texts;
    for (const auto& [prio, text] : got) {
      EXPECT_EQ(prio, ANDROID_LOG_ERROR);
      texts.push_back(text);
    }
    EXPECT_EQ(texts, c.want);
  }
}

TEST(LineLog, ReadErrorEndsWithItsTextAndClosesTheStream) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<Record> records;
  client::lineLog(fd, ANDROID_LOG_INFO,
                  [&](int p, const char*, const char* text) { records.emplace_back(p, text); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, ANDROID_LOG_INFO);
  EXPECT_EQ(records[0].second, " " + base::Error::FromErrno("read", EISDIR).Text());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "lineLog must close its stream";
}

// The whole process: see helpers/helper.cpp, mode log-init.
TEST(LogInit, RoutesLoggerAndStandardStreamsToTheSystemLog) {
  testhelper::Child child({"log-init"});
  ASSERT_GT(child.pid(), 0) << testhelper::helperPath();
  child.ReadAll(std::chrono::seconds(10));
  int status = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.err();

  // Descriptor 1 is untouched: only the direct write shows on it.
  EXPECT_EQ(child.out(), "direct-1\n");

  std::vector<std::string> info, error, raw;
  for (const std::string& l : testhelper::lines(child.err())) {
    if (l.rfind("I/orvane: ", 0) == 0) {
      info.push_back(l.substr(10));
    } else if (l.rfind("E/orvane: ", 0) == 0) {
      error.push_back(l.substr(10));
    } else {
      raw.push_back(l);
    }
  }
  EXPECT_EQ(raw, std::vector<std::string>{"direct-2"});

  // Logger lines: priority 4, source location kept, date and time gone.
  ASSERT_FALSE(info.empty());
  EXPECT_TRUE(std::regex_match(info[0], std::regex(R"(helper\.cpp:\d+: hello: 42)"))) << info[0];
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  bool fdsLine = false;
  for (const auto& l : info)
    fdsLine |= std::regex_match(l, std::regex(R"(helper\.cpp:\d+: fds: unchanged)"));
  EXPECT_TRUE(fdsLine);
  // Standard output (iostream and stdio): priority 4; the stream's end on draining.
  EXPECT_TRUE(has(info, "cout-line"));
  EXPECT_TRUE(has(info, "c-stdout"));
  EXPECT_EQ(info.back(), " EOF");
  // Standard error: priority 6, the 3000-byte line as 1024 + 1024 + 952.
  std::vector<std::string> want = {std::string(1024, 'x'), std::string(1024, 'x'),
                                   std::string(952, 'x'), "c-stderr", " EOF"};
  EXPECT_EQ(error, want);
}

}  // namespace
