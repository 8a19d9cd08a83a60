// Fixed ports 7777-7789, each test in a network namespace of its own so nothing else on the
// machine can hold them.
#include "commands.hpp"
#include "machine_facts.hpp"
#include "support/run_command.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace orvalis {
namespace {

// A listening socket on 0.0.0.0, as the proxy holds its port.
class Held {
 public:
  // A failed socket() leaves fd_ at -1, so bind fails and ok_ stays false. A later listen failure
  // also leaves ok_ false.
  explicit Held(int port, bool reuse_address = false) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    if (reuse_address) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
  }
  ~Held() { close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class Ports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets an empty network namespace, so no other process on the machine can hold
    // 7777-7789. Without the privilege to make one, the test is skipped.
    if (unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "no private network namespace: " << std::strerror(errno);
  }
};

TEST_F(Ports, FirstBindablePortOfTheRange) {
  struct Case {
    const char* label;
    std::vector<int> held;
    bool held_with_reuse;
    std::string reply;
  };
  std::vector<int> all;
  // The probed range is 7777 to 7788, twelve ports in all.
  for (int p = 7777; p <= 7788; ++p) all.push_back(p);
  std::vector<int> all_but_last(all.begin(), all.end() - 1);
  // The reply is the first port that can be bound, as a JSON number, or null when none can.
  // Address reuse on the holder does not make its port count as free.
  const Case cases[] = {
      {"all free", {}, false, "7777"},
      {"a later port held", {7778}, false, "7777"},
      {"first two held", {7777, 7778}, false, "7779"},
      {"holders with address reuse still count as in use", {7777}, true, "7778"},
      {"only the last of the twelve free", all_but_last, false, "7788"},
      {"all twelve held, 7789 is not probed", all, false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<Held>> held;
    for (int p : c.held) {
      held.push_back(std::make_unique<Held>(p, c.held_with_reuse));
      ASSERT_TRUE(held.back()->ok()) << p;
    }
    CommandResult r = testing::run_command(find_available_port);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value_json, c.reply);
    // Binding the replied port again shows the probe released it. When the reply is null, 7789
    // binding shows it lies outside the range and is not held.
    if (c.reply != "null") {
      // Only probed: the port is free again for whoever comes next.
      EXPECT_TRUE(Held(std::stoi(c.reply)).ok());
    } else {
      EXPECT_TRUE(Held(7789).ok());
    }
  }
}

}  // namespace
}  // namespace orvalis
