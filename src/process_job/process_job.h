#pragma once

#include <string_view>

#include "platform/process.h"
#include "platform/process_containment.h"
#include "support/result.h"

namespace quellix::process_job {

inline constexpr std::string_view create_failed_text = "Не удалось создать Windows Job для дочерних процессов.";
inline constexpr std::string_view configure_failed_text = "Не удалось настроить Windows Job для дочерних процессов.";
inline constexpr std::string_view assign_failed_text = "Не удалось привязать дочерний процесс к Windows Job.";

// The containment job of the main mode: the agent, the overlay host and everything they start end when
// the main process ends, however it ends, or when the job is released. Created once at start-up; `spawn`
// and `assign` may be called from any thread.
class ProcessJob {
public:
    static Result<ProcessJob> create();

    // Starts a child inside the job. Assign it at once afterwards, before waiting for or talking to it.
    Result<platform::Child> spawn(platform::SpawnOptions options) const;

    // Fails, with no system code in the text, for a child that was not started inside the job or when the
    // job can no longer contain it; the caller then ends the child.
    Result<void> assign(const platform::Child& child) const;

    // Linux: the current keeper's id, the parent of every member and the leader of their group.
    platform::ProcessId process_group() const { return containment_.process_group(); }

private:
    explicit ProcessJob(platform::ProcessContainment containment) : containment_(std::move(containment)) {}

    platform::ProcessContainment containment_;
};

}  // namespace quellix::process_job
