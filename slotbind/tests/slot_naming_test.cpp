/*
 * Checks the slot tools' naming and lock-record code: reading a slot number, turning a data
 * directory and slot into a source path and unit name, judging mount targets, and deciding whether
 * a lock record names a live process. Most tests walk a table of inputs and exact results,
 * including the text printed on stderr. The escaping is also compared with systemd-escape, run as
 * a child process on generated paths. The lock tests write a record to a temporary file, pass its
 * descriptor to the reader, and take expected start times from /proc. Tests that change the
 * environment or the process name put the old value back, since later tests share the process.
 */
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slot_lock.h"
#include "slot_naming.h"
#include "unit_file.h"

namespace {

struct slot_case {
    const char* arg;
    // Holds nullopt where the argument must be refused.
    std::optional<int> slot;
    // The whole stderr text, newline included; an empty string demands that nothing is printed.
    const char* message;
};

TEST(ParseSlot, AcceptsWhatStrtolAcceptsAndRefusesTheRest) {
    // Twenty digits overflow a 64-bit long, so this is reported as invalid, while 100 converts and
    // then fails the 0-99 check with the other message.
    const std::string twenty_nines(20, '9');
    const slot_case cases[] = {
        {"7", 7, ""},
        {"07", 7, ""},
        {"+7", 7, ""},
        {" 7", 7, ""},
        {"0", 0, ""},
        {"99", 99, ""},
        {"-0", 0, ""},
        {"100", std::nullopt, "slot out of range (must be 0-99): 100\n"},
        {"-1", std::nullopt, "slot out of range (must be 0-99): -1\n"},
        {twenty_nines.c_str(), std::nullopt, "invalid slot: 99999999999999999999\n"},
        {"", std::nullopt, "invalid slot: \n"},
        {"x", std::nullopt, "invalid slot: x\n"},
        {"7x", std::nullopt, "invalid slot: 7x\n"},
        {"7 ", std::nullopt, "invalid slot: 7 \n"},
        {"0x7", std::nullopt, "invalid slot: 0x7\n"},
        {"1.5", std::nullopt, "invalid slot: 1.5\n"},
        {"+", std::nullopt, "invalid slot: +\n"},
    };
    for (const auto& c : cases) {
        // The capture has to be ended by GetCapturedStderr before the next round, because
        // googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        auto slot = parse_slot(c.arg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << '"' << c.arg << '"';
        EXPECT_EQ(slot, c.slot) << '"' << c.arg << '"';
    }
}

struct naming_case {
    const char* datadir;
    int slot;
    const char* source;
    const char* unit_name;
};

// The source keeps the data directory byte for byte, so "/data/" gives "/data//filestore/7";
// slashes and "." components are tidied only in the unit name. A plain "-" there stands for "/",
// so the dash in "my-data" must become \x2d. A dot is escaped only as the first character of the
// name: "/.store" gives \x2estore, but "/srv/.../x" keeps its dots.
TEST(UnitNaming, DerivesSourceAndUnitNameFromDatadirAndSlot) {
    const naming_case cases[] = {
        {"/opt/korandi/data", 7, "/opt/korandi/data/filestore/7", "opt-korandi-data-filestore-7.mount"},
        {"/srv/my-data", 12, "/srv/my-data/filestore/12", "srv-my\\x2ddata-filestore-12.mount"},
        {"/srv/my data", 3, "/srv/my data/filestore/3", "srv-my\\x20data-filestore-3.mount"},
        {"//srv/./data/", 0, "//srv/./data//filestore/0", "srv-data-filestore-0.mount"},
        {"/srv/a:b_c", 42, "/srv/a:b_c/filestore/42", "srv-a:b_c-filestore-42.mount"},
        {"/srv/.../x", 6, "/srv/.../x/filestore/6", "srv-...-x-filestore-6.mount"},
        {"/.store", 2, "/.store/filestore/2", "\\x2estore-filestore-2.mount"},
        {"/data%1", 5, "/data%1/filestore/5", "data\\x251-filestore-5.mount"},
        {"/srv/a\\b", 9, "/srv/a\\b/filestore/9", "srv-a\\x5cb-filestore-9.mount"},
        {"/d\xc3\xa4t\xc3\xa4", 1, "/d\xc3\xa4t\xc3\xa4/filestore/1", "d\\xc3\\xa4t\\xc3\\xa4-filestore-1.mount"},
        {"/", 7, "//filestore/7", "filestore-7.mount"},
        {"/data/", 7, "/data//filestore/7", "data-filestore-7.mount"},
    };
    for (const auto& c : cases) {
        auto source = build_source_path(c.datadir, c.slot);
        // An assertion, not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(source);
        EXPECT_EQ(*source, c.source);
        auto unit_name = build_unit_name(*source);
        ASSERT_TRUE(unit_name) << c.datadir;
        EXPECT_EQ(*unit_name, c.unit_name);
    }
    EXPECT_EQ(build_unit_path("opt-korandi-data-filestore-7.mount"),
              "/etc/systemd/system/opt-korandi-data-filestore-7.mount");
}

TEST(UnitNaming, RefusesDotDotComponentsWithTheUnnormalisedSource) {
    // The message has to quote the source as given: "//x/./../filestore/3" appears with its double
    // slash and its "." intact.
    for (const char* source : {"/srv/../data/filestore/1", "/..", "//x/./../filestore/3", "/a/.."}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(build_unit_name(source)) << source;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("failed to derive unit name from ") + source + "\n");
    }
    // Two dots are refused only as a whole component; next to other characters, or as three dots,
    // they are ordinary text.
    for (const char* ordinary : {"/...", "/..a/b", "/a../b", "/x/.. y"})
        EXPECT_TRUE(unit_name_path_escape(ordinary)) << ordinary;
}

// Targets that the service manager loads, and those it refuses: a ".."
// component, a name over 255 bytes, 4096 bytes or more in all, and bytes
// that are not UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short) or
// are a noncharacter (U+FDD0 to U+FDEF, U+xFFFE and U+xFFFF of any plane).
TEST(TargetIsLoadable, RefusesWhatTheManagerRefuses) {
    const std::string name_255(255, 'n');
    // Sixteen components of a slash and 254 bytes make 4080, and a slash with 14 more bytes makes
    // 4095. No component comes near the 255-byte limit, so adding one byte breaks the total length
    // and nothing else.
    const std::string path_4095 = [] {
        std::string p;
        for (int i = 0; i < 16; i++)
            p += "/" + std::string(254, 'd');
        return p + "/" + std::string(14, 'e');
    }();
    // Guards the arithmetic above; if the base were shorter, the cases that append a byte would no
    // longer test the limit.
    ASSERT_EQ(path_4095.size(), 4095u);
    struct target_case {
        std::string target;
        bool loadable;
    };
    // Valid and refused values sit on either side of each boundary: U+FDCF and U+FDF0 pass while
    // U+FDD0 and U+FDEF fail, and U+10FFFD passes while U+10FFFE fails. A trailing slash counts
    // towards the length, so path_4095 with one added is refused.
    const std::vector<target_case> cases = {
        {"/srv/share", true},
        {"/", true},
        {"/.", true},
        {"//", true},
        {"/srv/./share", true},
        {"/srv//share", true},
        {"/srv/share/.", true},
        {"/srv/share/", true},
        {"/srv/...", true},
        {"/srv/..a/b..", true},
        {"/srv/.hidden", true},
        {"/srv/a b\\c%d\x01\x7f", true},
        {"/srv/d\xc3\xa4t\xc3\xa4", true},
        {"/srv/\xe2\x82\xac", true},
        {"/srv/\xf0\x9f\x93\x81", true},
        {"/srv/\xf4\x8f\xbf\xbd", true},
        {"/srv/\xef\xb7\x8f", true},
        {"/srv/\xef\xb7\xb0", true},
        {"/srv/\xef\xbf\xbd", true},
        {"/srv/\xf0\x9f\xbf\xbd", true},
        {"/srv/\xf4\x8f\xbf\xbf", false},
        {"/srv/\xf4\x8f\xbf\xbe", false},
        {"/srv/\xef\xbf\xbe", false},
        {"/srv/\xef\xbf\xbf", false},
        {"/srv/\xef\xb7\x90", false},
        {"/srv/\xef\xb7\xaf", false},
        {"/srv/\xf0\x9f\xbf\xbf", false},
        {"/srv/" + name_255, true},
        {path_4095, true},
        {"/srv/a/../b", false},
        {"/..", false},
        {"/srv/..", false},
        {"/srv/../", false},
        {"//..//x", false},
        {"/srv/" + name_255 + "n", false},
        {path_4095 + "f", false},
        {path_4095 + "/", false},
        {"/srv/caf\xe9", false},
        {"/srv/\xc0\xaf", false},
        {"/srv/\xe0\x80\xaf", false},
        {"/srv/\xed\xa0\x80", false},
        {"/srv/\xf4\x90\x80\x80", false},
        {"/srv/\xf5\x80\x80\x80", false},
        {"/srv/\xe2\x82", false},
        {"/srv/\x80", false},
        {"/srv/\xff", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_is_loadable(c.target.c_str()), c.loadable) << c.target;
}

// With no component left there is nothing to escape, and the root is written as a single dash.
TEST(UnitNaming, PathsThatKeepNoComponentNameTheRoot) {
    for (const char* path : {"/", "/.", "//", "/./././/"})
        EXPECT_EQ(unit_name_path_escape(path), "-") << path;
}

TEST(ResolveDatadir, DefaultsWhenUnsetOrEmptyAndRefusesRelativeOrMultiline) {
    const char* saved = std::getenv("KRD_DATADIR");
    // Copied because the setenv and unsetenv calls below may invalidate the string getenv
    // returned; afterwards the old pointer is only compared with null.
    std::string keep = saved != nullptr ? saved : "";
    unsetenv("KRD_DATADIR");
    EXPECT_EQ(std::string(*resolve_datadir()), "/opt/korandi/data");
    setenv("KRD_DATADIR", "", 1);
    EXPECT_EQ(std::string(*resolve_datadir()), "/opt/korandi/data");
    // An accepted value comes back unchanged, without normalising "." or repeated slashes.
    setenv("KRD_DATADIR", "/srv/./x//", 1);
    EXPECT_EQ(std::string(*resolve_datadir()), "/srv/./x//");
    // The last two are absolute paths, so it is the line feed or carriage return that gets them
    // refused.
    for (const char* bad : {"data", "./data", "/data\n[Mount]", "/data\r"}) {
        setenv("KRD_DATADIR", bad, 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(resolve_datadir()) << bad;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad setup\n");
    }
    if (saved != nullptr)
        setenv("KRD_DATADIR", keep.c_str(), 1);
    else
        unsetenv("KRD_DATADIR");
}

// Runs systemd-escape on all paths at once; each name comes back on a line of its own
// or space-separated (escaped names never hold a space).
std::vector<std::string> systemd_escape(const std::vector<std::string>& paths) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The pipe becomes the child's standard output; both original descriptors are then closed,
        // as the copy is enough.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv = {const_cast<char*>("systemd-escape"), const_cast<char*>("--path"),
                                   const_cast<char*>("--suffix=mount")};
        // The pointers refer to the strings in paths, which stay alive in the child until execvp
        // replaces it.
        for (const auto& p : paths)
            argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and the non-zero status makes the parent return an empty list.
        _exit(127);
    }
    // While the parent holds the write end open, read would never report end of file and the loop
    // below would hang.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed run yields no names at all, even if some were printed, so callers see a refusal as
    // an empty list.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<std::string> names;
    std::istringstream words(text);
    for (std::string w; words >> w;)
        names.push_back(w);
    return names;
}

// Builds zero to five components, each of one or two slashes and one to three pieces. Pieces can
// join into "..", for example "." followed by ".", so callers must filter the result. Bytes such
// as \x80 are not valid UTF-8 on their own and test that escaping works byte by byte.
std::string random_path(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "a", "Z9", ".", ".x", "...", "-", "my-data", " ", "%", "%1", "\\", ":", "_", "a:b_c",
        "\xc3\xa4", "\x80", "\xff", "\x7f", "x.y", "..a", "a..", "~", "+", "=", "\t", "@", "'"};
    std::string path;
    int components = static_cast<int>(rng() % 6);
    for (int i = 0; i < components; i++) {
        path.append(1 + rng() % 2, '/');
        int parts = 1 + static_cast<int>(rng() % 3);
        for (int j = 0; j < parts; j++)
            path += pieces[rng() % pieces.size()];
    }
    // No components at all gives "/"; otherwise about one path in four gets a trailing slash.
    if (path.empty() || rng() % 4 == 0)
        path += '/';
    if (path[0] != '/')
        path.insert(path.begin(), '/');
    return path;
}

TEST(UnitNaming, AgreesWithSystemdEscapeOnGeneratedPaths) {
    // The fixed seed makes each run produce the same paths, so a failure can be repeated.
    std::mt19937 rng(20261216);
    std::vector<std::string> paths;
    while (paths.size() < 2000) {
        std::string p = random_path(rng);
        // One refused path could fail the whole systemd-escape run and lose the answers for the
        // others.
        if (!path_has_dotdot_component(p.c_str()))
            paths.push_back(p);
    }
    auto expected = systemd_escape(paths);
    // Names are matched to paths by position, so the counts must agree before the loop indexes
    // both.
    ASSERT_EQ(expected.size(), paths.size()) << "systemd-escape did not answer for every path";
    for (size_t i = 0; i < paths.size(); i++) {
        auto ours = build_unit_name(paths[i]);
        ASSERT_TRUE(ours) << paths[i];
        EXPECT_EQ(*ours, expected[i]) << "path: " << paths[i];
    }
}

TEST(UnitNaming, DotDotIsRefusedBySystemdEscapeToo) {
    for (const std::string p : {"/srv/../data", "/..", "/a//../b/"}) {
        // One path per call, so each refusal is seen separately.
        EXPECT_TRUE(systemd_escape({p}).empty()) << p;
        EXPECT_FALSE(unit_name_path_escape(p.c_str())) << p;
    }
}

// The new text of a unit file waits under a name that the manager ignores
// (a leading dot), that belongs to that unit alone, and that is never longer
// than the unit name, so that it fits wherever the unit file fits.
TEST(UnitTempName, DotNameOfItsOwnUnit) {
    // 249 letters and the six of ".mount" make 255 bytes, the longest file name usual Linux file
    // systems take.
    const std::string longest = std::string(249, 'a') + ".mount";
    const struct {
        std::string unit;
        std::string temp;
    } cases[] = {
        {"opt-korandi-data-filestore-7.mount", ".opt-korandi-data-filestore-7.new"},
        {"\\x2estore-filestore-2.mount", ".\\x2estore-filestore-2.new"},
        {"filestore-7.mount", ".filestore-7.new"},
        {"a.new.mount", ".a.new.new"},
        {longest, "." + std::string(249, 'a') + ".new"},
    };
    for (const auto& c : cases) {
        auto temp = build_unit_temp_name(c.unit);
        ASSERT_TRUE(temp) << c.unit;
        EXPECT_EQ(*temp, c.temp);
        // The leading dot adds one byte and ".new" is two shorter than ".mount", so the result is
        // one byte shorter: 254 for the longest name.
        EXPECT_EQ(temp->size() + 1, c.unit.size()) << c.unit;
    }
    EXPECT_NE(*build_unit_temp_name("a-7.mount"), *build_unit_temp_name("a-8.mount"));
}

}  // namespace

namespace {

// The start time of a process, field 22 of /proc/PID/stat, read here with
// streams rather than the way the lock code reads it.
std::string start_time_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name in parentheses may itself hold blanks or parentheses, so the search runs
    // from the end. Skipping the parenthesis and the blank after it lands on field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // Each pass overwrites the last word, so field 22 is what remains.
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    return field;
}

std::optional<lock_holder> holder_of_record(const std::string& record) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    // Written with an explicit length because records contain a NUL byte.
    std::fwrite(record.data(), 1, record.size(), f);
    // The reader works on the descriptor and would miss text still in the stdio buffer. The file
    // offset is left behind the record, not at its start.
    std::fflush(f);
    auto holder = read_lock_holder(fileno(f));
    std::fclose(f);
    return holder;
}

std::string ended_pid() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    // Reaping the child matters: a zombie would still have its entry in /proc.
    waitpid(child, &status, 0);
    return std::to_string(child);
}

// A full record is the pid, a blank, the tool and a newline, then a NUL, the start time and a
// newline. The refused cases each spoil one part, such as a start time one too high, a missing
// last newline, an extra byte after it, or a pid with a leading zero.
TEST(ReadLockHolder, NamesOnlyARunningProcessThatStartedWhenTheRecordSays) {
    const std::string me = std::to_string(getpid());
    const std::string started = start_time_of(me);
    const std::string gone = ended_pid();
    // Built by count, since a "\0" literal converted to a string would be empty.
    const std::string nul(1, '\0');
    struct record_case {
        std::string record;
        bool named;
        const char* tool;
    };
    const record_case cases[] = {
        {"", false, ""},
        {me + " slotbind\n" + nul + started + "\n", true, "slotbind"},
        {me + " slotunbind\n" + nul + started + "\n", true, "slotunbind"},
        {me + " slotbind\n", false, ""},  // an older build's
        {me + " slotbind\n" + nul + std::to_string(std::stoull(started) + 1) + "\n", false, ""},
        {gone + " slotbind\n" + nul + start_time_of(me) + "\n", false, ""},
        {me + " slotbind\n" + nul + started, false, ""},
        {me + " slotbind\n" + nul + started + "\nx", false, ""},
        {me + " slotbind\n" + nul + "\n", false, ""},
        {me + " slotbind\n" + nul + "-" + started + "\n", false, ""},
        {me + " slot bind\n" + nul + started + "\n", false, ""},
        {me + " averyveryverylongtool\n" + nul + started + "\n", false, ""},
        {"0" + me + " slotbind\n" + nul + started + "\n", false, ""},
        {me + "  slotbind\n" + nul + started + "\n", false, ""},
    };
    for (const auto& c : cases) {
        auto holder = holder_of_record(c.record);
        EXPECT_EQ(holder.has_value(), c.named) << c.record;
        // A wrong has_value is already reported above; this keeps the fields from being read when
        // there is no holder.
        if (holder && c.named) {
            EXPECT_EQ(holder->pid, getpid());
            EXPECT_STREQ(holder->tool, c.tool);
        }
    }
}

// The command name may hold blanks and parentheses; the start time is still
// found, counted from the last closing parenthesis.
TEST(ReadLockHolder, FindsTheStartTimeBehindAnOddCommandName) {
    char before[17] = {};
    prctl(PR_GET_NAME, before);
    // The stat line then reads "(a) b (c) d)", where stopping at the first closing parenthesis
    // would miscount the fields.
    prctl(PR_SET_NAME, "a) b (c) d");
    const std::string me = std::to_string(getpid());
    auto holder = holder_of_record(me + " slotbind\n" + std::string(1, '\0') +
                                   start_time_of(me) + "\n");
    // Restored before the assertion, which leaves the test at once when it fails.
    prctl(PR_SET_NAME, before);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, getpid());
}

}  // namespace
