// A main mode reduced to the agent: builds the managed agent from this process's environment, starts it, kills
// it from outside once it is ready, lets the monitor restart it until its budget is used up, and stops it.
// Everything it learns goes to standard output and error, as the real program's diagnostics would, so a test
// can scan both for secrets. The tokens themselves go only to the file named by the first argument, in the
// test's private folder.
//
//   quellix_agent_harness <token-file> <time-scale>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "../agent_testing.h"
#include "../eventually.h"
#include "agent/managed_agent.h"
#include "process_job/process_job.h"

namespace {

using quellix::agent::test_support::ScaledClock;

using namespace std::chrono_literals;
using namespace quellix;

void say(const Json& json) {
    std::printf("%s\n", json_dump(json).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <token-file> <time-scale>\n", argv[0]);
        return 2;
    }
    auto job = process_job::ProcessJob::create();
    if (!job) {
        std::fprintf(stderr, "failed to initialize child process containment: %s\n", job.error().c_str());
        return 101;
    }
    ScaledClock clock(std::stoi(argv[2]));
    agent::ManagedAgentOptions options;
    options.record_observer = [](const agent::AgentLifecycleRecord& record) {
        say(agent::lifecycle_status_json({true, record}));
    };
    auto built = agent::ManagedAgent::build(Env::real(), clock, agent::HostPaths::of_this_process(), options);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 101;
    }
    auto& managed = *built.value();
    {
        std::ofstream out(argv[1]);
        out << managed.credentials().local_api_token << "\n" << managed.credentials().gsi_auth_token << "\n";
    }
    say(Json(managed.credentials().endpoint));

    auto host = std::make_shared<agent::ProcessAgentHost>(
        Env::real(), job.value(),
        agent::ProcessAgentHost::Options{agent::HostPaths::of_this_process(),
                                         agent::ProcessAgentHost::default_cloud_url()});
    if (auto started = managed.start(host); !started) {
        std::fprintf(stderr, "Failed to start Quellix gsi-agent: %s\n", started.error().c_str());
    }

    // Kills the first ready agent from outside, then watches until the monitor gives up.
    bool killed_once = false;
    (void)quellix::test_support::eventually(
        [&] {
            auto status = managed.lifecycle_status();
            if (!status) {
                std::fprintf(stderr, "%s\n", status.error().c_str());
                return true;
            }
            if (status->record.error == "agent_restart_exhausted") return true;
            if (!killed_once && status->record.ready && status->record.pid) {
                ::kill(static_cast<pid_t>(*status->record.pid), SIGKILL);
                killed_once = true;
            }
            return false;
        },
        30s, 20ms);
    managed.stop();
    auto final_status = managed.lifecycle_status();
    if (final_status) say(agent::lifecycle_status_json(final_status.value()));
    say(agent::connection_json({managed.credentials().endpoint, "(not shown)"}));
    return 0;
}
