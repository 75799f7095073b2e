// After fork the child holds the parent's generator state; its first output
// must still differ from the parent's next output. Native only (fork).
#include "CryptoLib/random.h"
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

TEST(RandomFork, ChildDoesNotRepeatParent)
{
    std::uint8_t warm[8];
    ASSERT_EQ(randomBytes(warm, sizeof(warm)), 0);  // the state exists before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint8_t out[32];
        randomBytes(out, sizeof(out));
        const bool written = write(fds[1], out, sizeof(out)) == ssize_t(sizeof(out));
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    std::uint8_t parent[32], child[32];
    ASSERT_EQ(randomBytes(parent, sizeof(parent)), 0);
    ASSERT_EQ(read(fds[0], child, sizeof(child)), ssize_t(sizeof(child)));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::memcmp(parent, child, sizeof(parent)), 0);
    // Each block differs too, not only the whole (the X9.17 state V is not shared).
    for (int block = 0; block < 4; ++block)
        EXPECT_NE(std::memcmp(parent + 8 * block, child + 8 * block, 8), 0) << block;
}
