#include "process_job/process_job.h"

#include <string>

namespace quellix::process_job {

Result<ProcessJob> ProcessJob::create() {
    auto containment = platform::ProcessContainment::create();
    if (!containment) return err(std::string(create_failed_text));
    // A containment that failed here is released on the way out, which ends its keeper.
    if (!containment->kill_on_close()) return err(std::string(configure_failed_text));
    return ProcessJob(std::move(containment).value());
}

Result<platform::Child> ProcessJob::spawn(platform::SpawnOptions options) const {
    return containment_.spawn(std::move(options));
}

Result<void> ProcessJob::assign(const platform::Child& child) const {
    if (!containment_.add(child)) return err(std::string(assign_failed_text));
    return ok();
}

}  // namespace quellix::process_job
