#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../eventually.h"
#include "platform/process.h"
#include "process_job/process_job.h"
#include "process_support.h"

namespace quellix::process_job {
namespace {

using namespace std::chrono_literals;
using platform::ExitStatus;
using platform::ProcessId;
using platform::Stdio;
using test::open_all;
using test::parse_pids;
using test::probe;
using test::read_line;
using test::read_to_end;

using ProcessJobTest = test::ProcessTest;

const std::string assign_text = "Не удалось привязать дочерний процесс к Windows Job.";

struct MemberTree {
    platform::Child child;
    std::vector<ProcessId> pids;  // the child, its grandchild, its setsid grandchild
};

void start_member_tree(const ProcessJob& job, std::optional<MemberTree>& tree) {
    auto options = probe({"tree"});
    options.stdout_mode = Stdio::pipe;
    auto child = job.spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto assigned = job.assign(child.value());
    ASSERT_TRUE(assigned.ok()) << assigned.error();
    auto out = child->take_stdout();
    auto line = read_line(out.get());
    ASSERT_TRUE(line.has_value());
    tree.emplace(MemberTree{std::move(child).value(), parse_pids(line.value())});
    ASSERT_EQ(tree->pids.size(), 3u);
}

// Starts the probe in `mode` as a main process that makes a job of its own, and reads the `count` pids
// that its first line reports.
void start_main(const char* mode, std::size_t count, std::optional<platform::Child>& main,
                std::vector<ProcessId>& pids) {
    auto options = probe({mode});
    options.stdout_mode = Stdio::pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    main.emplace(std::move(child).value());
    auto out = main->take_stdout();
    auto line = read_line(out.get());
    ASSERT_TRUE(line.has_value());
    pids = parse_pids(line.value());
    ASSERT_EQ(pids.size(), count);
}

TEST_F(ProcessJobTest, KillingTheMainProcessEndsEveryMemberAndTheKeeper) {
    std::optional<platform::Child> main;
    std::vector<ProcessId> pids;
    ASSERT_NO_FATAL_FAILURE(start_main("job-tree", 3, main, pids));

    ProcessId keeper = platform::process_info(pids[0])->process_group;
    EXPECT_NE(keeper, main->pid());
    EXPECT_EQ(platform::process_info(pids[1])->process_group, keeper);
    EXPECT_NE(platform::process_info(pids[2])->process_group, keeper);  // escaped by setsid
    auto& handles = watch({pids[0], pids[1], pids[2], keeper});
    ASSERT_EQ(handles.size(), 4u);

    ASSERT_TRUE(main->kill().ok());
    EXPECT_EQ(main->wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

TEST_F(ProcessJobTest, KillingTheMainProcessEndsItsOwnChildrenToo) {
    std::optional<platform::Child> main;
    std::vector<ProcessId> pids;
    ASSERT_NO_FATAL_FAILURE(start_main("job-own-child", 2, main, pids));
    // Like a web process: started by the main process itself, in its group, not the job's.
    EXPECT_EQ(platform::process_info(pids[0])->process_group, platform::process_info(main->pid())->process_group);
    auto& handles = watch(pids);
    ASSERT_EQ(handles.size(), 2u);

    ASSERT_TRUE(main->kill().ok());
    EXPECT_EQ(main->wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

// The member has exited, so its grandchild and child, each in a session of its own, have no parent link or
// group that leads to it: they still go with its tree, and with the job.
TEST_F(ProcessJobTest, WhatAnEndedMemberLeftBehindEndsWithItsTreeAndWithTheJob) {
    const std::pair<const char*, std::function<void(std::optional<ProcessJob>&, platform::Child&)>> ends[] = {
        {"the tree of the ended member is killed",
         [](auto&, platform::Child& child) { ASSERT_TRUE(platform::kill_tree(child).ok()); }},
        {"the job is released", [](std::optional<ProcessJob>& job, auto&) { job.reset(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        std::optional<ProcessJob> job;
        {
            auto created = ProcessJob::create();
            ASSERT_TRUE(created.ok()) << created.error();
            job.emplace(std::move(created).value());
        }
        auto options = probe({"orphans"});
        options.stdout_mode = Stdio::pipe;
        auto child = job->spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        ASSERT_TRUE(job->assign(child.value()).ok());
        auto out = child->take_stdout();
        auto line = read_line(out.get());
        ASSERT_TRUE(line.has_value());
        auto pids = parse_pids(line.value());
        ASSERT_EQ(pids.size(), 2u);
        auto& handles = watch(pids);
        ASSERT_EQ(handles.size(), 2u);
        EXPECT_EQ(child->wait_for(5s).value(), ExitStatus::exited(0));
        for (auto pid : pids) {
            EXPECT_EQ(platform::process_info(pid)->session, pid);
            EXPECT_NE(platform::process_info(pid)->parent_pid, child->pid());
        }
        EXPECT_FALSE(platform::wait_all_exited(handles, 0ms));

        ASSERT_NO_FATAL_FAILURE(end(job, child.value()));
        EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
    }
}

// The member's fork loop gives its children a clean environment: only the parent link leads to them, so
// the keeper may read the table again only once what it stopped really is stopped.
TEST_F(ProcessJobTest, ReleasingTheJobCatchesEveryChildOfAForkLoop) {
    const std::string tag = "job-fork-loop-" + std::to_string(::getpid());
    std::vector<ProcessId> escaped;
    for (int round = 0; round < 20 && escaped.empty(); ++round) {
        std::optional<ProcessJob> job;
        {
            auto created = ProcessJob::create();
            ASSERT_TRUE(created.ok()) << created.error();
            job.emplace(std::move(created).value());
        }
        auto options = probe({"fork-loop", tag});
        options.stdout_mode = Stdio::pipe;
        auto child = job->spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        ASSERT_TRUE(job->assign(child.value()).ok());
        auto out = child->take_stdout();
        ASSERT_EQ(read_line(out.get()), "ready");
        job.reset();
        EXPECT_EQ(child->wait_for(1s).value(), ExitStatus::killed(SIGKILL));
        // The keeper has sent every kill when the release returns; the last ones may still be dying.
        test_support::eventually([&] { return test::tagged_processes(tag).empty(); }, 1s);
        escaped = test::tagged_processes(tag);
        if (!escaped.empty()) ADD_FAILURE() << "round " << round << ": " << escaped.size() << " escaped";
    }
    watch(escaped);
}

TEST_F(ProcessJobTest, ReleasingTheJobEndsEveryMember) {
    std::optional<ProcessJob> job;
    {
        auto created = ProcessJob::create();
        ASSERT_TRUE(created.ok()) << created.error();
        job.emplace(std::move(created).value());
    }
    std::optional<MemberTree> tree;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(*job, tree));
    auto& handles = watch({tree->pids[1], tree->pids[2]});
    ASSERT_EQ(handles.size(), 2u);

    job.reset();
    EXPECT_EQ(tree->child.wait_for(1s).value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

TEST_F(ProcessJobTest, AMemberThatLeftTheGroupBeforeAssignIsStillEnded) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    platform::SpawnOptions options{"/usr/bin/setsid", {"/bin/sleep", "100"}, {}, {}, Stdio::null,
                                   Stdio::null,       Stdio::inherit,        {}};
    auto child = job->spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    test_support::eventually([&] { return platform::process_info(child->pid())->session == child->pid(); }, 2s);
    ASSERT_EQ(platform::process_info(child->pid())->session, child->pid());

    ASSERT_TRUE(job->assign(child.value()).ok());
    { auto released = std::move(job).value(); }
    EXPECT_EQ(child->wait_for(1s).value(), ExitStatus::killed(SIGKILL));
}

TEST_F(ProcessJobTest, AssignRefusesAChildStartedOutsideTheJob) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    const std::pair<const char*, std::optional<ProcessId>> groups[] = {{"our own group", std::nullopt},
                                                                       {"a new group", ProcessId{0}}};
    for (const auto& [name, group] : groups) {
        SCOPED_TRACE(name);
        auto options = probe({"sleep"});
        options.process_group = group;
        auto child = platform::spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        auto assigned = job->assign(child.value());
        ASSERT_FALSE(assigned.ok());
        EXPECT_EQ(assigned.error(), assign_text);
        // Left to the caller, which ends it.
        EXPECT_EQ(child->try_wait().value(), std::nullopt);
        ASSERT_TRUE(child->kill().ok());
        EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
    }
}

// Killed from outside, the keeper leaves nothing contained: what it held is ended at once, by its links
// and its marks, and a new keeper contains what starts from then on.
TEST_F(ProcessJobTest, AfterTheKeeperIsKilledItsMembersEndAndANewKeeperTakesOver) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    std::optional<MemberTree> tree;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), tree));
    auto& held = watch(tree->pids);
    ASSERT_EQ(held.size(), 3u);
    const ProcessId first = job->process_group();
    auto& keeper = watch({first});
    ASSERT_EQ(keeper.size(), 1u);
    ASSERT_TRUE(keeper[0].kill().ok());

    EXPECT_EQ(tree->child.wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(held, 5s)) << "the setsid grandchild is found by its mark";
    ASSERT_TRUE(test_support::eventually([&] { return job->process_group() != first; }, 5s));
    std::optional<MemberTree> next;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), next));
    EXPECT_EQ(platform::process_info(next->pids[0])->parent_pid, job->process_group());
    auto& handles = watch(next->pids);
    { auto released = std::move(job).value(); }
    EXPECT_EQ(next->child.wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

// A stopped keeper reaps nothing and answers nothing. The end of a member it does not report and a start
// it does not answer are each waited for a few seconds only: then it counts as dead, is killed, and what it
// held ends as after any keeper's death, while a new keeper takes what starts from then on.
TEST_F(ProcessJobTest, AKeeperThatDoesNotAnswerIsTakenOverFrom) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    std::optional<MemberTree> ending;
    std::optional<MemberTree> bystander;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), ending));
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), bystander));
    auto& held = watch(bystander->pids);
    ASSERT_EQ(held.size(), 3u);
    const ProcessId first = job->process_group();
    auto& first_keeper = watch({first});
    ASSERT_EQ(first_keeper.size(), 1u);

    ASSERT_TRUE(first_keeper[0].terminate(SIGSTOP).ok());
    ASSERT_TRUE(ending->child.kill().ok());
    // Each asking waits a moment; the answer comes once the keeper counts as dead.
    const auto asked = std::chrono::steady_clock::now();
    std::optional<ExitStatus> status;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto polled = ending->child.try_wait();
            if (polled.ok() && polled.value()) status = *polled.value();
            return status.has_value();
        },
        20s))
        << "the end of a member of a stopped keeper was never answered";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(status, ExitStatus::killed(SIGKILL));
    EXPECT_GE(took, 2500ms) << "a keeper gets a few seconds to report";
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(platform::wait_all_exited(first_keeper, 5s)) << "the silent keeper was not ended";
    EXPECT_TRUE(platform::wait_all_exited(held, 5s)) << "what it held was not ended with it";
    const ProcessId second = job->process_group();
    EXPECT_NE(second, first);

    // A start that the new keeper, stopped in turn, does not answer fails in bounded time, and the one after
    // it starts under a third keeper.
    auto& second_keeper = watch({second});
    ASSERT_EQ(second_keeper.size(), 1u);
    ASSERT_TRUE(second_keeper[0].terminate(SIGSTOP).ok());
    const auto started = std::chrono::steady_clock::now();
    auto refused = job->spawn(probe({"sleep"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the containment keeper did not answer within 3 s");
    EXPECT_TRUE(platform::wait_all_exited(second_keeper, 5s));
    EXPECT_NE(job->process_group(), second);
    std::optional<MemberTree> next;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), next));
    EXPECT_EQ(platform::process_info(next->pids[0])->parent_pid, job->process_group());
}

// The whole program: its keeper killed, it says so on standard error and starts a new member under a new
// keeper; killed in turn, it leaves nothing.
TEST_F(ProcessJobTest, AProgramWhoseKeeperWasKilledStillLeavesNothingWhenKilled) {
    auto options = probe({"job-respawn"});
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    auto main = platform::spawn(options);
    ASSERT_TRUE(main.ok()) << main.error();
    auto out = main->take_stdout();
    auto errors = main->take_stderr();
    auto line = read_line(out.get());
    ASSERT_TRUE(line.has_value());
    auto first = parse_pids(*line);  // keeper, member, grandchild, setsid grandchild
    ASSERT_EQ(first.size(), 4u);
    auto& held = watch(first);
    ASSERT_EQ(held.size(), 4u);
    ASSERT_TRUE(held[0].kill().ok());
    EXPECT_TRUE(platform::wait_all_exited(held, 5s));

    line = read_line(out.get());
    ASSERT_TRUE(line.has_value()) << "no new member after the keeper's end";
    auto second = parse_pids(*line);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(platform::process_info(second[1])->parent_pid, second[0]) << "the new keeper is the member's parent";
    auto said = read_line(errors.get());
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "child process containment: its keeper (process " + std::to_string(first[0]) +
                         ") ended unexpectedly; the 3 processes it contained were ended, and a new keeper (process " +
                         std::to_string(second[0]) + ") contains those that start from now on");

    auto& handles = watch(second);
    ASSERT_EQ(handles.size(), 4u);
    ASSERT_TRUE(main->kill().ok());
    EXPECT_EQ(main->wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 2s)) << "something was left 2 s after the kill";
}

// A daemon made by a double fork, with a clean environment and a session of its own, has no link, group or
// mark that leads to it: as the keeper's child it still ends with the job.
TEST_F(ProcessJobTest, ADaemonOfAMemberEndsWithTheJob) {
    const std::string tag = "job-daemon-" + std::to_string(::getpid());
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    auto options = probe({"daemon", tag});
    options.stdout_mode = Stdio::pipe;
    auto child = job->spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(job->assign(child.value()).ok());
    auto out = child->take_stdout();
    ASSERT_EQ(read_line(out.get()), "ready");
    auto daemons = test::tagged_processes(tag);
    std::erase(daemons, child->pid());  // the member carries the tag too
    ASSERT_EQ(daemons.size(), 1u);
    auto& handles = watch(daemons);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(platform::process_info(daemons[0])->parent_pid, job->process_group()) << "orphaned to the keeper";

    { auto released = std::move(job).value(); }
    EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

TEST_F(ProcessJobTest, KeeperHoldsOnlyItsControlAndSignalsAndOutlivesTerminalSignals) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    ProcessId keeper = job->process_group();
    auto fd_dir = "/proc/" + std::to_string(keeper) + "/fd";
    std::vector<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        targets.push_back(std::filesystem::read_symlink(entry.path()).string());
    }
    // Its control socket and the descriptor its children's ends arrive on.
    std::sort(targets.begin(), targets.end());
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "anon_inode:[signalfd]");
    EXPECT_EQ(targets[1].rfind("socket:", 0), 0u) << targets[1];
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/cwd"), "/");

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ASSERT_EQ(::kill(static_cast<pid_t>(keeper), sig), 0);
    std::optional<MemberTree> tree;
    ASSERT_NO_FATAL_FAILURE(start_member_tree(job.value(), tree));
    auto& handles = watch({tree->pids[1], tree->pids[2]});
    { auto released = std::move(job).value(); }
    EXPECT_EQ(tree->child.wait_for(1s).value(), ExitStatus::killed(SIGKILL));
    EXPECT_TRUE(platform::wait_all_exited(handles, 1s));
}

// Started by the keeper, which works in "/", a member still gets the folder asked for, or else ours.
TEST_F(ProcessJobTest, AMemberWorksInItsOwnFolderOrOurs) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    const auto ours = std::filesystem::current_path();
    for (const auto& [folder, expected] :
         {std::pair{std::optional<std::string>{}, ours},
          std::pair{std::optional<std::string>{"/tmp"}, std::filesystem::path("/tmp")}}) {
        auto options = probe({"sleep"});
        options.working_dir = folder;
        auto child = job->spawn(options);
        ASSERT_TRUE(child.ok()) << child.error();
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/cwd"), expected);
        ASSERT_TRUE(child->kill().ok());
        EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
    }
}

TEST_F(ProcessJobTest, MembersGetNoDescriptorOfTheJob) {
    auto job = ProcessJob::create();
    ASSERT_TRUE(job.ok()) << job.error();
    auto options = probe({"fds"});
    options.stdout_mode = Stdio::pipe;
    auto child = job->spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(job->assign(child.value()).ok());
    auto out = child->take_stdout();
    EXPECT_EQ(read_to_end(out.get()), "0 1 2\n");
    EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace quellix::process_job
