// A client asked for more sessions than the system gives it threads for: it ends with a
// clear message and status 1 instead of aborting, and under the same limit a small pool
// serves as usual. The limit is on address space (every thread reserves its stack there),
// which holds for this process alone whoever runs the test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/fault/fault.h"
#include "tests/sanitized.h"

namespace fault {
namespace {

constexpr rlim_t ADDRESS_SPACE = rlim_t{4} << 30;

// orvane under the address-space limit, its output collected.
class limitedClient {
 public:
  explicit limitedClient(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argvText{ORVANE_BIN};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    char env0[] = "PATH=/usr/bin:/bin";
    char* envp[] = {env0, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit rl{ADDRESS_SPACE, ADDRESS_SPACE};
      ::setrlimit(RLIMIT_AS, &rl);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~limitedClient() {
    if (status_ == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The exit status, or -1 while it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    int st = 0;
    while (status_ == -1) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (Clock::now() >= until) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  std::string Tail() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_.substr(out_.size() > 3000 ? out_.size() - 3000 : 0);
  }
  // The port of its "listening on:" line, waiting for it; 0 when none came.
  int Port(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto at = out_.find("listening on: ");
        auto nl = at == std::string::npos ? at : out_.find('\n', at);
        if (nl != std::string::npos) {
          auto colon = out_.rfind(':', nl);
          return std::atoi(out_.c_str() + colon + 1);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

TEST(ConnLimit, TooManySessionsEndWithAClearErrorNotAnAbort) {
  if (testenv::SANITIZED) {
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  }
  e2e::target t;
  e2e::process server(ORVANE_SERVER_BIN,
                      {"-listen", "127.0.0.1:0", "-target", t.Addr(), "-key", "limit-key"});
  const int port = server.PortOf("listening on:");
  ASSERT_GT(port, 0) << server.Log();
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> args{"-localaddr", "127.0.0.1:0", "-remoteaddr",
                                      remote,       "-key",        "limit-key"};

  std::vector<std::string> many = args;
  many.insert(many.end(), {"-conn", "10000"});
  limitedClient big(many);
  EXPECT_EQ(big.Wait(60s), 1) << big.Tail();
  EXPECT_NE(big.Tail().find("sessions could be made; lower -conn: createConn(): new session:"),
            std::string::npos)
      << big.Tail();

  // The same limit leaves room for a small pool and its connections.
  std::vector<std::string> few = args;
  few.insert(few.end(), {"-conn", "2"});
  limitedClient small(few);
  const int localPort = small.Port(10s);
  ASSERT_GT(localPort, 0) << small.Tail();
  e2e::exchangeResult r = e2e::exchange(localPort, 100000, 100000, 5, 10s);
  EXPECT_TRUE(r.ok) << r.why << "\n" << small.Tail();
  EXPECT_EQ(small.Wait(0ms), -1) << small.Tail();  // still serving
}

}  // namespace
}  // namespace fault
