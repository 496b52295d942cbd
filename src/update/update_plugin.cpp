/*
 * Serves the pages' update commands: a check stores an offer under a new id, a download fetches
 * and verifies its file, and an install verifies that file again and puts it over the program.
 * `invoke` rejects bad requests at once and hands the slow work to blocking tasks, which answer
 * the call. `mutex_` guards the id table and each offer has a mutex for its own state; the two are
 * not held together. The `busy` flag reserves an offer for one task, which can then work without
 * holding the lock.
 */
#include "update/update_plugin.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/unique_fd.h"
#include "shell/commands.h"
#include "update/feed.h"
#include "update/install.h"
#include "update/minisign.h"

namespace quellix::update {

// One offer, and its file once downloaded and verified.
struct UpdatePlugin::Held {
    // Filled in before the offer enters the table and not changed afterwards, so tasks read it
    // without the lock.
    Offer offer;
    std::mutex mutex;  // one download or install at a time
    // Set only once the download has verified; a partial file stays local to `download`.
    std::optional<StagedFile> staged;
    bool busy = false;
    bool installed = false;
};

namespace {

constexpr std::size_t kMaxFeedAnswer = 1 << 20;

// Each pass needs a new Verifier, because `finish` uses one up. The comment checked here is not
// proved yet, so the version counts only once `finish` has succeeded too.
Result<Verifier> verifier_for(const UpdateSettings& settings, const Offer& offer) {
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::move(key).take_error();
    auto signature = parse_signature(offer.signature);
    if (!signature) return std::move(signature).take_error();
    // A build signed for another version could be offered as a newer one: the signed comment names it.
    if (!names_version(signature->trusted_comment, offer.version)) {
        return err("the update's signed comment does not name version " + offer.version);
    }
    return Verifier(key.value(), std::move(signature.value()));
}

// The whole file again from its own descriptor, so that what is checked is what is renamed into place.
Result<void> verify_file(int fd, Verifier verifier) {
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        // An explicit offset starts the read at byte 0 wherever the download's writes left the
        // descriptor's position.
        ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err("cannot read the update file back");
        if (got == 0) break;
        verifier.update(std::string_view(buffer, static_cast<std::size_t>(got)));
        at += got;
    }
    return verifier.finish();
}

Json download_event(std::uint32_t rid, const char* event, Json data) {
    Json payload = {{"rid", rid}, {"event", event}};
    // "Finished" has no data field at all, while "Started" with an unknown length still carries
    // `contentLength` as null.
    if (!data.is_null()) payload["data"] = std::move(data);
    return payload;
}

void say(const std::string& what, const std::string& why) {
    std::fprintf(stderr, "Quellix update: %s: %s\n", what.c_str(), why.c_str());
}

}  // namespace

UpdatePlugin::UpdatePlugin(UpdateSettings settings, std::string current_version, std::filesystem::path executable,
                           Limits limits)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      executable_(std::move(executable)),
      limits_(std::move(limits)) {
    // Read from the member, as the parameter has been moved from by now.
    limits_.https.ca_file = settings_.ca_file;
    if (!executable_.empty()) remove_leftovers(executable_);
}

UpdatePlugin::~UpdatePlugin() = default;

// Returns shared ownership, so the offer stays alive after the lock is released even if a page
// closes its id meanwhile.
std::shared_ptr<UpdatePlugin::Held> UpdatePlugin::held(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(rid);
    return found == held_.end() ? nullptr : found->second;
}

bool UpdatePlugin::invoke(shell::App& app, const std::string& operation, const shell::Invocation& call) {
    if (operation == "check") {
        app.spawn_blocking([this, call] { check(call); });
        return true;
    }
    if (operation != "download" && operation != "install") return false;
    auto rid = shell::CommandArgs("plugin:updater|" + operation, call.args()).u32("rid");
    if (!rid) {
        call.reject(rid.error());
        return true;
    }
    auto offer = held(rid.value());
    if (!offer) {
        call.reject("no update is held under this id");
        return true;
    }
    {
        std::lock_guard lock(offer->mutex);
        // The last test rejects a download when a file exists (true == true) and an install when
        // none does (false == false).
        if (offer->busy || offer->installed || (operation == "download") == offer->staged.has_value()) {
            call.reject(operation == "download" ? "this update is being or was downloaded already"
                                                : "this update is not downloaded, or is being installed");
            return true;
        }
        // Set under the same lock as the test above, so two calls arriving together cannot both
        // pass.
        offer->busy = true;
    }
    if (operation == "download") {
        app.spawn_blocking([this, app, call, offer] { download(app, call, offer); });
    } else {
        app.spawn_blocking([this, call, offer] { install(call, offer); });
    }
    return true;
}

bool UpdatePlugin::close_resource(shell::App&, std::uint32_t rid) {
    // Declared before the lock on its mutex and so destroyed after it: this may be the last owner,
    // and the mutex lives inside the object.
    std::shared_ptr<Held> released;
    {
        std::lock_guard lock(mutex_);
        auto found = held_.find(rid);
        if (found == held_.end()) return false;
        released = std::move(found->second);
        held_.erase(found);
    }
    // A download or install still running keeps its offer until it ends; the file goes with the last owner.
    std::lock_guard lock(released->mutex);
    if (!released->busy) released->staged.reset();
    return true;
}

void UpdatePlugin::check(const shell::Invocation& call) {
    if (settings_.endpoint.empty()) {
        call.reject("no update feed is configured");
        return;
    }
    FeedTarget target;
    target.current_version = current_version_;
    auto url = feed_url(settings_.endpoint, target);
    // Each step runs only if the one before succeeded and otherwise passes its error on, so one
    // branch below handles every failure.
    auto reply = url ? https_get(url.value(), limits_.https, kMaxFeedAnswer) : Result<HttpsReply>(err(url.error()));
    auto offer = reply ? read_feed_answer(reply->status, reply->body, current_version_)
                       : Result<std::optional<Offer>>(err(reply.error()));
    if (!offer) {
        say("the check failed", offer.error());
        call.reject(offer.error());
        return;
    }
    // Having nothing to offer is a normal answer, which the page receives as null.
    if (!offer.value()) {
        call.resolve(nullptr);
        return;
    }
    auto held = std::make_shared<Held>();
    held->offer = std::move(*offer.value());
    Json answer;
    {
        std::lock_guard lock(mutex_);
        std::uint32_t rid = next_rid_++;
        answer = {{"rid", rid},
                  {"version", held->offer.version},
                  {"currentVersion", current_version_},
                  {"date", held->offer.pub_date},
                  {"body", held->offer.notes}};
        // Moves `held` away, so the answer has to be built first. The page gets the id only after
        // this, when it can already be looked up.
        held_.emplace(rid, std::move(held));
    }
    call.resolve(std::move(answer));
}

void UpdatePlugin::download(const shell::App& app, const shell::Invocation& call, std::shared_ptr<Held> held) {
    // `invoke` has already validated this argument.
    const std::uint32_t rid = call.args().at("rid").get<std::uint32_t>();
    const std::string window = call.window_label();
    std::optional<StagedFile> staged;
    auto fail = [&](const std::string& why) {
        // The file goes before the answer, so a page that hears of the failure finds nothing left.
        staged.reset();
        say("the download failed", why);
        // `busy` is cleared before the rejection, so a page that retries on hearing of it is not
        // turned away.
        std::lock_guard lock(held->mutex);
        held->busy = false;
        call.reject(why);
    };
    if (executable_.empty()) return fail("the program's own file is unknown, so it cannot be replaced");
    // A bad key, signature or version ends the download before a file is created or the artifact
    // is requested.
    auto verifier = verifier_for(settings_, held->offer);
    if (!verifier) return fail(verifier.error());
    auto created = StagedFile::create(executable_);
    if (!created) return fail(created.error());
    staged.emplace(std::move(created.value()));

    std::uint64_t received = 0;
    std::uint64_t unreported = 0;
    auto last_report = std::chrono::steady_clock::now();
    auto report = [&] {
        // `chunkLength` counts the bytes since the last report, not the total: pieces of 1000,
        // 1000 and 1000 bytes reported together give 3000. The test avoids an empty event when the
        // final report has nothing left.
        if (unreported == 0) return;
        (void)app.emit_to(window, kDownloadEvent, download_event(rid, "Progress", {{"chunkLength", unreported}}));
        unreported = 0;
        last_report = std::chrono::steady_clock::now();
    };
    DownloadSink sink{
        [&](std::optional<std::uint64_t> length) {
            (void)app.emit_to(
                window, kDownloadEvent,
                download_event(rid, "Started", {{"contentLength", length ? Json(*length) : Json(nullptr)}}));
        },
        [&](std::string_view piece) -> Result<void> {
            received += piece.size();
            // Checked before the write, so the piece that crosses the limit never reaches the
            // disk; a total exactly at the limit passes.
            if (received > limits_.max_artifact_bytes) return err("the update is larger than allowed");
            if (auto written = staged->write(piece); !written) return written;
            verifier->update(piece);
            unreported += piece.size();
            if (std::chrono::steady_clock::now() - last_report >= limits_.progress_interval) report();
            return ok();
        }};
    auto fetched = https_download(held->offer.url, limits_.https, sink);
    if (!fetched) return fail(fetched.error());
    // Sends what the interval held back, so the reported chunks add up to the whole file before
    // "Finished".
    report();
    if (auto verified = verifier->finish(); !verified) return fail(verified.error());
    (void)app.emit_to(window, kDownloadEvent, download_event(rid, "Finished", nullptr));
    {
        std::lock_guard lock(held->mutex);
        // Only now can an install find the file. `busy` is cleared in the same locked step, before
        // the answer, so the page can install at once.
        held->staged.emplace(std::move(*staged));
        held->busy = false;
    }
    call.resolve(nullptr);
}

void UpdatePlugin::install(const shell::Invocation& call, std::shared_ptr<Held> held) {
    // `busy` keeps every other operation off the staged file until this one answers.
    auto verifier = verifier_for(settings_, held->offer);
    auto verified =
        verifier ? verify_file(held->staged->fd(), std::move(verifier.value())) : Result<void>(err(verifier.error()));
    // A failed verification skips the install and carries its error on.
    auto installed = verified ? held->staged->install_over(executable_) : verified;
    std::lock_guard lock(held->mutex);
    held->busy = false;
    if (installed) {
        // Set together with clearing `busy` under one lock, leaving no moment when a second
        // install would be accepted.
        held->installed = true;
        call.resolve(nullptr);
        return;
    }
    say("the install failed", installed.error());
    // A failed rename leaves the file present, so it is kept and its own error is returned. A
    // failed file flush has already removed it, and a file that did not verify is dropped here;
    // both get the answer that asks for a new download.
    if (!verified || !held->staged->present()) {
        // The file goes before the answer, so a page that hears of it finds nothing left to install.
        held->staged.reset();
        call.reject(kDownloadRemoved);
        return;
    }
    call.reject(installed.error());
}

}  // namespace quellix::update
