/*
 * Checks how system error numbers become kinds and kinds become messages, which paths count as a
 * root folder, and that waiting reads and writes survive a signal. The first three tests walk
 * tables of cases. The last one runs a real pipe with a second thread at its other end, while a
 * timer's signal interrupts the waiting call. Its handler and the test share one counter, which is
 * reset before each half to prove that a signal did arrive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "vm/fileio.h"
#include "vm/filekind.h"
#include "vm/folders.h"

namespace mivo::vm {
namespace {

// The same number means different things on the two systems: 17 is EEXIST on Linux and gives 10,
// but as a Windows number it gives 12. Numbers without a kind of their own come back as 100 plus
// the number, so Windows 87 gives 187.
TEST(FileKind, KindOf) {
    struct Case {
        int64_t err;
        bool windows;
        int64_t want;
    } cases[] = {
        {ENOENT, false, 1},
        {ENOTDIR, false, 1},
        {EACCES, false, 2},
        {EPERM, false, 2},
        {EROFS, false, 2},
        {EISDIR, false, 3},
        {ENOTEMPTY, false, 11},
        {EEXIST, false, 10},
        {EXDEV, false, 12},
        {ENOSPC, false, 4},
        {EIO, false, 100 + EIO},
        {ENAMETOOLONG, false, 100 + ENAMETOOLONG},
        {EDQUOT, false, 100 + EDQUOT},
        {0, false, 100},
        {0, true, 100},
        // Windows numbers: not found, access, disk full, exists, not empty (before exists).
        {2, true, 1},
        {3, true, 1},
        {53, true, 1},
        {5, true, 2},
        {39, true, 4},
        {112, true, 4},
        {80, true, 10},
        {183, true, 10},
        {145, true, 11},
        {17, true, 12},
        {32, true, 13},
        {33, true, 14},
        {1, true, 101},
        {267, true, 1},
        {19, true, 2},
        {123, true, 5},
        {87, true, 187},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KindOf(c.err, c.windows), c.want) << c.err << (c.windows ? " windows" : "");
    }
}

// Only kind 1 has code 8 and a message without the word. Kinds from 100 up show the system's
// number again: 136 reads "error 36".
TEST(FileKind, Messages) {
    struct Case {
        int64_t kind;
        const char* word;
        const char* path;
        int64_t code;
        const char* want;
    } cases[] = {
        {1, "read", "a.txt", 8, "file not found: a.txt"},
        {6, "write", "no/a.txt", 9, "cannot write no/a.txt: the folder does not exist"},
        {5, "read", "", 9, "cannot read : invalid file name"},
        {3, "get the size of", "d", 9, "cannot get the size of d: it is a folder"},
        {4, "write", "/dev/full", 9, "cannot write /dev/full: the disk is full"},
        {8, "read", "h", 9, "cannot read h: it is closed"},
        {7, "lock", "h", 9, "cannot lock h: invalid position"},
        {14, "read", "h", 9, "cannot read h: a program has locked part of it"},
        {136, "open", "x", 9, "cannot open x: error 36"},
        {100, "sync", "x", 9, "cannot sync x: error 0"},
        {10, "map", "x", 9, "cannot map x: error -90"},
    };
    for (const Case& c : cases) {
        FileFailure f = FileError(c.kind, c.word, c.path);
        EXPECT_EQ(f.code, c.code) << c.want;
        EXPECT_EQ(f.msg, c.want);
    }
}

// Only ever asked, never cleared: the root is recognised however it is written.
TEST(Folders, RootIsRecognised) {
    // Dots are resolved before the answer: "/tmp/.." is the root, while "/tmp/x/.." is only
    // "/tmp". Drive forms such as "C:" count as roots on this system too.
    struct Case {
        const char* path;
        bool root;
    } cases[] = {
        {"/", true},       {"/.", true},     {"/..", true}, {"//", true},         {"/./", true},
        {"/tmp/..", true}, {"/../..", true}, {"C:/", true}, {"C:/.", true},       {"C:", true},
        {"/tmp", false},   {".", false},     {"a", false},  {"/tmp/x/..", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRootFolder(c.path), c.root) << c.path;
}

int alarms = 0;
void onAlarm(int) {
    alarms++;
}

// A signal whose handler does not restart calls interrupts a read or a write that waits; both
// go on where they were.
TEST(FileIo, InterruptedCallsGoOn) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = onAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the waiting call fails with EINTR
    // The handler must be in place before the timer is armed, since SIGALRM ends the process by
    // default.
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The zero interval makes the timer fire once, 20000 microseconds after it is armed, so each
    // half of the test arms it again.
    itimerval tick{{0, 0}, {0, 20000}};

    alarms = 0;
    std::thread late([&] {
        // The bytes come after 150 ms, well past the signal at 20 ms, so the read is still waiting
        // when it is interrupted.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(write(p[1], "hello", 5), 5);
    });
    setitimer(ITIMER_REAL, &tick, nullptr);
    char buf[5];
    EXPECT_EQ(ReadUpTo(p[0], buf, sizeof buf), 5);
    late.join();
    // Without this check the test could pass although no signal ever came.
    EXPECT_GE(alarms, 1);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A full pipe makes the write wait until the reader drains it.
    const std::string big(1 << 20, 'x');
    alarms = 0;
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        char chunk[65536];
        while (got.size() < big.size()) {
            const ssize_t r = read(p[0], chunk, sizeof chunk);
            if (r <= 0) break;
            got.append(chunk, static_cast<size_t>(r));
        }
    });
    setitimer(ITIMER_REAL, &tick, nullptr);
    EXPECT_EQ(WriteAll(p[1], big.data(), big.size()), 0);
    reader.join();
    // The reader has been joined, so got can be read here without a lock.
    EXPECT_GE(alarms, 1);
    EXPECT_EQ(got.size(), big.size());
    close(p[0]);
    close(p[1]);
    // Puts the earlier handler back, because signal handlers belong to the whole process and other
    // tests share it.
    sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
}  // namespace mivo::vm
