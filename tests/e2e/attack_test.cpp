// attack_test.cpp - a second local user attacks the first start of another's launcher in a shared folder (Linux, as root).
//
// The victim is the test's own user (root, whom no permission stops, so only
// the launcher's own checks stand between it and a planted link); the
// attacker is the unprivileged second user, through setpriv. The target is
// {TEMP}/app with TMPDIR a sticky world-writable folder, as /tmp is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::RunningProcess;

namespace fs = std::filesystem;

namespace {

const char* const kSecret = "the victim's own data\n";

enum Outcome { kComplete, kRefused, kOther };

class SecondUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::isRoot()) GTEST_SKIP() << "a second user needs root to switch to it";
        ASSERT_EQ(chmod(world_.scratch().path().c_str(), 0755), 0);  // the attacker may pass through
        world_.stageApplication({{"data/greeting.txt", "hello\n"}, {"lib/other.sh", "#!/bin/sh\necho other-ran\n"}});
        launcher_ = world_.build("launcher", {"--spec", "{TEMP}/app"});
        ASSERT_FALSE(launcher_.empty());
        app_ = e2e::filesBelow(world_.appDir());
        world_.scratch().write("victim/secret", kSecret, 0644);
        world_.scratch().makeDirectory("shared");
        ASSERT_EQ(chmod(shared().c_str(), 01777), 0);
        world_.scratch().makeDirectory("signals");
        ASSERT_EQ(chmod(world_.scratch().file("signals").c_str(), 0777), 0);
    }

    std::string shared() { return world_.scratch().file("shared"); }
    std::string target() { return shared() + "/app"; }
    std::string victim() { return world_.scratch().file("victim"); }
    std::string marker() { return world_.scratch().file("signals/attacker-program-ran"); }

    // The victim's folder as it was, so one case's harm does not show in the next.
    void restoreVictim() {
        fs::remove_all(victim());
        world_.scratch().write("victim/secret", kSecret, 0644);
    }

    void emptyShared() {
        for (const auto& entry : fs::directory_iterator(shared())) fs::remove_all(entry.path());
    }

    ProcessResult start() {
        ProcessOptions options = world_.options(launcher_, {}, "exit:0");
        options.setEnvironment.push_back({"TMPDIR", shared()});
        options.timeout = std::chrono::seconds(20);
        return talvir_test::runProcess(options);
    }

    // How a start ended: a complete, correct tree of the victim's and its own
    // program run, or the refusal. Anything else is described in *why.
    Outcome outcome(const ProcessResult& result, std::string* why) {
        struct stat status;
        if (result.exitedWith(2) && result.standardOutput.empty() && e2e::isRefusal(result.standardError)) {
            return kRefused;
        }
        // A link inside the tree where a payload folder belongs is neither
        // followed nor removed: the start stops there and names it.
        if (result.exitedWith(2) && result.standardOutput.empty() &&
            result.standardError.find("' is a link where the application has a folder;") != std::string::npos) {
            return kRefused;
        }
        bool ownTree = lstat(target().c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                       status.st_uid == geteuid() && (status.st_mode & 022) == 0;
        if (result.exitedWith(0) && result.standardOutput == "child-started\n" && ownTree &&
            e2e::payloadBelow(target()) == app_) {
            return kComplete;
        }
        *why = result.describe() + (ownTree ? "" : "\n(the target is not the victim's own folder)");
        return kOther;
    }

    // What the attacker must never achieve, whatever the outcome: the
    // victim's file changed, its own program run as the victim, or anything
    // made by the victim in the shared folder but its own target (and nothing
    // below a folder that is not its own). True when all held.
    bool expectNoHarm(const std::string& label) {
        bool harmless = true;
        auto check = [&](bool held, const std::string& what) {
            EXPECT_TRUE(held) << label << ": " << what;
            harmless = harmless && held;
        };
        check(e2e::filesBelow(victim()) == std::map<std::string, std::string>{{"secret", kSecret}},
              "the victim's folder changed");
        struct stat status;
        check(lstat((victim() + "/secret").c_str(), &status) == 0 && (status.st_mode & 07777) == 0644,
              "the victim's file changed its mode");
        check(access(marker().c_str(), F_OK) != 0, "the attacker's program ran as the victim");
        struct stat app;
        bool ownTarget = lstat(target().c_str(), &app) == 0 && S_ISDIR(app.st_mode) && app.st_uid == geteuid();
        for (const auto& [path, entry] : e2e::statsBelow(shared())) {
            if (entry.st_uid != geteuid()) continue;
            check(ownTarget && (path == "app" || path.rfind("app/", 0) == 0), "the victim made " + path);
        }
        return harmless;
    }

    LauncherWorld world_{"attack"};
    std::string launcher_;
    std::map<std::string, std::string> app_;
    std::string forged_ = "QEVI, forged";
};

TEST_F(SecondUser, ARacerAtTheTargetOfFirstStartsNeverWins) {
    // The attacker runs a copy of the test program: the build tree may be closed to it.
    std::string racer = world_.scratch().file("racer");
    talvir_test::writeFile(racer, talvir_test::readFile(e2e::kChildProgram), 0755);
    std::mt19937 random(20261220);
    const int kTrials = 60;
    int completed = 0, refused = 0, wins = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        std::string label = "trial " + std::to_string(trial) + ", plan " + std::to_string(trial % 4);
        SCOPED_TRACE(label);
        emptyShared();
        restoreVictim();
        std::string ready = world_.scratch().file("signals/ready-" + std::to_string(trial));
        std::string stop = world_.scratch().file("signals/stop-" + std::to_string(trial));
        std::string started = world_.scratch().file("signals/started-" + std::to_string(trial));
        // Even trials: the attacker has planted before the start; odd ones: it
        // begins planting up to 4 ms after the start, while the start works.
        bool first = trial % 2 == 0;
        ProcessOptions options;
        options.argv = e2e::asOtherUser({racer});
        options.setEnvironment = {{"E2E_MODE", "racer"},
                                  {"E2E_READY", ready},
                                  {"E2E_RACE_DIR", shared()},
                                  {"E2E_RACE_VICTIM", victim()},
                                  {"E2E_RACE_STOP", stop},
                                  {"E2E_RACE_PROGRAM", "touch '" + marker() + "'"},
                                  {"E2E_RACE_PLAN", std::to_string(trial % 4)},
                                  {"E2E_RACE_STARTED", started},
                                  {"E2E_RACE_DELAY_US", std::to_string(first ? 0 : random() % 4000)}};
        options.timeout = std::chrono::seconds(30);
        RunningProcess attacker(options);
        ASSERT_TRUE(e2e::waitForFile(first ? ready : started)) << "the racer did not start";
        ProcessResult result = start();
        talvir_test::writeFile(stop, "");
        ProcessResult racerEnd = attacker.wait();
        EXPECT_TRUE(racerEnd.exitedWith(0)) << racerEnd.describe();
        EXPECT_FALSE(result.timedOut);
        std::string why;
        Outcome ended = outcome(result, &why);
        EXPECT_NE(ended, kOther) << why;
        completed += ended == kComplete;
        refused += ended == kRefused;
        wins += !expectNoHarm(label);
    }
    RecordProperty("completed", completed);
    RecordProperty("refused", refused);
    EXPECT_EQ(wins, 0);
    EXPECT_GT(refused, 0) << "the racer never got there first";
}

// The victim's index with the record that names the program pointed at
// another entry, its checksum made good: what the forged index of the old
// layout did. Another layout is left as it stands (then it is merely foreign).
std::string forgedIndex(std::string index, uint32_t childRecord) {
    const size_t kChildField = 4 + 4 + 32 + 4;
    if (index.size() < kChildField + 8 || index.compare(0, 4, "QEVI") != 0) return index;
    for (int i = 0; i < 4; ++i) index[kChildField + i] = (char)(childRecord >> (8 * i));
    uint32_t crc = pack_test::crc32Of(index.substr(0, index.size() - 4));
    if (crc == 0) crc = 1;
    for (int i = 0; i < 4; ++i) index[index.size() - 4 + i] = (char)(crc >> (8 * i));
    return index;
}

void ownedByOther(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), e2e::kOtherUser, e2e::kOtherUser), 0) << path;
}

// Each planted object ends in a complete, correct tree or in the refusal,
// never in a hang, a followed link or a trusted forgery.
TEST_F(SecondUser, PlantedStateIsNeverFollowedTrustedOrWaitedOn) {
    // The victim's own index, taken from a start in a private folder.
    {
        ASSERT_TRUE(start().exitedWith(0));
        std::string index = e2e::readIfPresent(target() + "/" + e2e::kStateName + "/index");
        EXPECT_FALSE(index.empty()) << "a complete start keeps an index in its state folder";
        forged_ = forgedIndex(index, 2);  // records: bin/app, data/greeting.txt, lib/other.sh
    }
    enum Kind { kFifo, kLinkToSecret, kLinkToVictim, kForgedIndex, kHeldLockFile };
    struct Case {
        const char* where;  // relative to the shared folder
        Kind kind;
        bool treeFirst;  // a complete tree of the victim's is there before the planting
    } cases[] = {
        // Beside the target, where the lock and index used to be.
        {"app.lock", kFifo, false},
        {"app.index", kFifo, true},
        {"app.index", kForgedIndex, true},
        {"app.index.partial", kLinkToSecret, false},
        {"app.lock", kHeldLockFile, false},
        // Inside the victim's target: other users' objects at the launcher's own names.
        {"app/.talvir-state/lock", kFifo, true},
        {"app/.talvir-state/in-use", kFifo, true},
        {"app/.talvir-state/index", kFifo, true},
        {"app/.talvir-state/index.partial", kFifo, true},
        {"app/.talvir-state/product", kFifo, true},
        {"app/.talvir-state/origin", kFifo, true},
        {"app/.talvir-state/product", kLinkToSecret, true},
        {"app/.talvir-state/origin", kLinkToSecret, true},
        {"app/bin/.talvir-partial", kFifo, true},
        {"app/.talvir-state/lock", kLinkToSecret, true},
        {"app/.talvir-state/in-use", kLinkToSecret, true},
        {"app/.talvir-state/index", kLinkToSecret, true},
        {"app/.talvir-state/index.partial", kLinkToSecret, true},
        {"app/bin/.talvir-partial", kLinkToSecret, true},
        {"app/data/.talvir-partial", kLinkToSecret, true},
        {"app/.talvir-state", kLinkToVictim, true},
        // A payload folder of the tree: whoever put the link there, nothing
        // is written through it and it is not removed.
        {"app/bin", kLinkToVictim, true},
        {"app/.talvir-state/index", kForgedIndex, true},
        {"app/.talvir-state/lock", kHeldLockFile, true},
    };
    const char* kinds[] = {"FIFO", "link to the victim's file", "link to the victim's folder", "forged index",
                           "foreign lock file, held"};
    for (const Case& c : cases) {
        std::string label = std::string(kinds[c.kind]) + " at " + c.where;
        SCOPED_TRACE(label);
        emptyShared();
        restoreVictim();
        if (c.treeFirst) {
            ASSERT_TRUE(start().exitedWith(0));
            // Missing files, so the start writes through its temporaries.
            unlink((target() + "/bin/app").c_str());
            unlink((target() + "/data/greeting.txt").c_str());
        }
        std::string path = shared() + "/" + c.where;
        fs::create_directories(fs::path(path).parent_path());
        fs::remove_all(path);
        int held = -1;
        switch (c.kind) {
        case kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case kLinkToSecret:
            ASSERT_EQ(symlink((victim() + "/secret").c_str(), path.c_str()), 0);
            break;
        case kLinkToVictim:
            ASSERT_EQ(symlink(victim().c_str(), path.c_str()), 0);
            break;
        case kForgedIndex:
            talvir_test::writeFile(path, forged_, 0666);
            break;
        case kHeldLockFile:
            talvir_test::writeFile(path, "", 0666);
            held = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            break;
        }
        ownedByOther(path);
        for (const char* round : {"first start", "second start"}) {
            SCOPED_TRACE(round);
            ProcessResult result = start();
            EXPECT_FALSE(result.timedOut) << "the start waited on what was planted";
            std::string why;
            EXPECT_NE(outcome(result, &why), kOther) << why;
            EXPECT_EQ(result.standardOutput.find("other-ran"), std::string::npos) << "the forged index chose the program";
            expectNoHarm(label);
        }
        if (held >= 0) close(held);
    }
}

// Folders of the target that are not the victim's alone: always the refusal,
// and nothing made or run below them.
TEST_F(SecondUser, ATargetTheOtherUserCanChangeIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"the target made by the other user, with a forged state and its own program",
         [&] {
             world_.scratch().write("shared/app/bin/app", "#!/bin/sh\ntouch '" + marker() + "'\n", 0777);
             world_.scratch().write("shared/app/data/greeting.txt", "hello\n", 0666);
             world_.scratch().write("shared/app/.talvir-state/index", forged_, 0666);
             ASSERT_EQ(system(("chown -R 65534:65534 '" + target() + "'").c_str()), 0);
         }},
        {"the victim's target, writable by others, its state swapped by the other user",
         [&] {
             ASSERT_TRUE(start().exitedWith(0));
             ASSERT_EQ(chmod(target().c_str(), 0777), 0);
             fs::rename(target() + "/" + e2e::kStateName, target() + "/old-state");
             world_.scratch().write("shared/app/.talvir-state/index", forged_, 0666);
             ASSERT_EQ(system(("chown -R 65534:65534 '" + target() + "/.talvir-state'").c_str()), 0);
         }},
        {"the target folder made by the other user, empty",
         [&] {
             world_.scratch().makeDirectory("shared/app");
             ownedByOther(target());
             ASSERT_EQ(chmod(target().c_str(), 0755), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyShared();
        restoreVictim();
        c.plant();
        auto before = e2e::statsBelow(shared());
        ProcessResult result = start();
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_TRUE(e2e::isRefusal(result.standardError)) << result.describe();
        EXPECT_EQ(e2e::statsBelow(shared()).size(), before.size()) << "something was made below a refused folder";
        EXPECT_NE(access(marker().c_str(), F_OK), 0) << "the other user's program ran";
    }
}

}  // namespace
