/*
 * Checks when unique_fd closes the descriptor it owns, watching from the far end of a pipe. A test
 * gives the writing end to a handle, lets the handle end, reset, move or release it, then asks the
 * reading end whether a writer is left. That shows a real close, which the handle's own value
 * could not.
 */
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "unique_fd.hpp"

namespace kestrune {
namespace {

// A pipe whose reading end tells whether the writing end is still open anywhere.
struct Pipe {
  // -1 until pipe2 has filled both ends.
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r = p[0];
    w = p[1];
  }
  // Closes the reading end alone, because the writing end belongs to the handle under test.
  ~Pipe() { ::close(r); }
  bool writer_closed() const {
    char c;
    return ::read(r, &c, 1) == 0;  // end of file; -1 (EAGAIN) while a writer is open
  }
};

TEST(UniqueFd, ClosesExactlyOnceWhereOwnershipEnds) {
  struct Case {
    const char* name;
    void (*use)(int fd);
    bool closed;
  };
  const Case cases[] = {
      {"end of scope", [](int fd) { unique_fd h(fd); }, true},
      {"reset",
       [](int fd) {
         unique_fd h(fd);
         h.reset();
         EXPECT_EQ(h.get(), -1);
       },
       true},
      {"moved, then both end",
       [](int fd) {
         unique_fd a(fd);
         unique_fd b(std::move(a));
         EXPECT_EQ(a.get(), -1);
         EXPECT_EQ(b.get(), fd);
       },
       true},
      {"move-assigned over an empty one",
       [](int fd) {
         unique_fd a(fd), b;
         b = std::move(a);
         EXPECT_EQ(b.get(), fd);
       },
       true},
      {"released", [](int fd) { EXPECT_EQ(unique_fd(fd).release(), fd); }, false},
  };
  for (const auto& c : cases) {
    Pipe p;
    c.use(p.w);
    EXPECT_EQ(p.writer_closed(), c.closed) << c.name;
    // A released descriptor has no owner left, so the test closes it.
    if (!c.closed) ::close(p.w);
  }
}

TEST(UniqueFd, TakingAnotherClosesTheOldOne) {
  Pipe first, second;
  unique_fd h(first.w);
  h.reset(second.w);
  EXPECT_TRUE(first.writer_closed());
  EXPECT_FALSE(second.writer_closed());
  unique_fd other(::dup(first.r));  // any descriptor; assigning over `h` closes second.w
  h = std::move(other);
  // `h` gave up second.w when it took over the duplicate.
  EXPECT_TRUE(second.writer_closed());
}

}  // namespace
}  // namespace kestrune
