// Sealed memory files carry large answers to the page process, which reads
// them: their content must be exactly the answer, and nobody (the shell
// included) may shrink, grow or change them afterwards.
#include "core/sealed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "support.hpp"

using namespace velmor;

namespace {

std::string contents(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

void expect_sealed(int fd) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(seals & all, all);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_NE(::ftruncate(fd, st.st_size + 1), 0);
  if (st.st_size > 0) {
    EXPECT_NE(::ftruncate(fd, st.st_size - 1), 0);
  }
  if (st.st_size > 0) {
    EXPECT_EQ(::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    // A private writable mapping is still allowed and its writes stay private.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    char first = static_cast<char*>(p)[0];
    static_cast<char*>(p)[0] = static_cast<char>(first + 1);
    ::munmap(p, static_cast<size_t>(st.st_size));
    char again = 0;
    EXPECT_EQ(::pread(fd, &again, 1, 0), 1);
    EXPECT_EQ(again, first);
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

}  // namespace

TEST(Sealed, CopyOfBytesIsExactAndSealed) {
  for (size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4097), size_t(9u << 20) + 3}) {
    SCOPED_TRACE(n);
    std::string data = pattern(n);
    int fd = sealed_copy(data);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contents(fd), data);
    expect_sealed(fd);
    ::close(fd);
  }
}
