/*
 * Tests how a second launch finds the first and hands over its arguments and folder through a Unix
 * socket. The socket path is derived from the work directory, the runtime folder and the user id;
 * a guard holds the lock, and its owner polls for messages. The guard tests use sockets in
 * temporary folders, so they don't meet a running instance.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/test_support.hpp"

namespace kestrune::shell {
namespace {
using kestrune::testing::TempDir;

TEST(InstanceSocketPath, OnePerWorkDirectoryAndAlwaysAValidAddress) {
  std::string a =
      instance_socket_path("/home/u/.local/share/com.kestrune.app", "/run/user/1000", 1000);
  // Both folders end in the same name, so the whole path must tell them apart.
  std::string b = instance_socket_path("/tmp/other/com.kestrune.app", "/run/user/1000", 1000);
  EXPECT_EQ(a.rfind("/run/user/1000/kestrune-", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a,
            instance_socket_path("/home/u/.local/share/com.kestrune.app", "/run/user/1000/", 1000));

  // A runtime folder that is too long, unset or relative falls back to a folder under /tmp named
  // after the user id.
  std::string long_dir = "/" + std::string(120, 'r');
  for (const char* runtime :
       {long_dir.c_str(), static_cast<const char*>(nullptr), "relative/dir"}) {
    std::string p = instance_socket_path("/w", runtime, 1234);
    EXPECT_EQ(p.rfind("/tmp/kestrune-1234/kestrune-", 0), 0u) << (runtime ? runtime : "(unset)");
    // Strictly less, to leave room for the final NUL in sun_path.
    EXPECT_LT(instance_lock_path(p).size(), sizeof(sockaddr_un::sun_path));
  }
  // A runtime folder just short enough is still used, lock file name included.
  std::string edge = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1 - 1 - 31 - 5 - 1, 'e');
  EXPECT_EQ(instance_socket_path("/w", edge.c_str(), 1).rfind(edge + "/", 0), 0u);
}

TEST(InstanceGuard, TheSecondLaunchReachesTheFirst) {
  TempDir dir;
  std::string sock = (dir.path() / "k.sock").string();
  auto first = InstanceGuard::try_acquire(sock);
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceGuard::try_acquire(sock)) << "the lock is held";

  SecondLaunch sent{{"kestrune", "--flag", "ünï"}, "/some/where"};
  // Runs on another thread because this one must accept the message. The lambda refers to sock and
  // sent, which are declared earlier and so outlive the future, whose destructor waits for the
  // task.
  auto notified =
      std::async(std::launch::async, [&] { return notify_running_instance(sock, sent, 3000); });
  std::optional<SecondLaunch> got;
  // accept_one() may come back empty, so it is polled up to 200 times, 10 ms apart, about two
  // seconds in all.
  for (int i = 0; i < 200 && !got; ++i) {
    got = first->accept_one();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->cwd, sent.cwd);
  EXPECT_TRUE(notified.get());

  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  first.reset();  // the instance ends: lock and socket go
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  EXPECT_TRUE(InstanceGuard::try_acquire(sock));
}

TEST(InstanceGuard, AStaleSocketIsReplacedAndNobodyListeningIsReported) {
  TempDir dir;
  std::string sock = (dir.path() / "k.sock").string();
  // A plain file stands in the socket's place with no lock held, and it must not block a new
  // instance.
  kestrune::testing::write_file(sock, "left by a crash");
  auto g = InstanceGuard::try_acquire(sock);
  ASSERT_TRUE(g);
  g->release();
  EXPECT_FALSE(notify_running_instance(sock, {{"x"}, "/"}, 200));
}

}  // namespace
}  // namespace kestrune::shell
