#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "support/utf8.h"
#include "tts/speech_runner.h"
#include "tts/speech_script.h"
#include "tts/speech_text.h"

namespace quellix::tts {
namespace {

// Each stream is kept up to this size; the rest is read and dropped, so a chatty child never blocks.
constexpr std::size_t kOutputLimit = 64 * 1024;

struct Captured {
    std::string bytes;
    bool truncated = false;
};

// Reads what is there now, without waiting.
void drain(const platform::UniqueFd& fd, Captured& into) {
    if (!fd.valid()) return;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::size_t room = kOutputLimit - into.bytes.size();
        std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        into.bytes.append(buffer, take);
        if (take < static_cast<std::size_t>(n)) into.truncated = true;
    }
}

// The captured output as text: a sequence cut by the limit is dropped, other malformed text counts as none.
std::string text_of(Captured captured) {
    std::string& s = captured.bytes;
    if (captured.truncated) {
        std::size_t start = s.size();
        while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(s[start - 1]);
            std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (s.size() - (start - 1) < need) s.resize(start - 1);
        }
    }
    return is_valid_utf8(s) ? s : std::string();
}

// The program as `execvp` would find it, except that relative entries of the search path (the current
// folder among them) are never searched.
Result<std::string> find_program(const Env& env, std::string_view name) {
    std::string search = env.get("PATH").value_or("/bin:/usr/bin");
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(begin, end - begin);
        begin = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + std::string(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return err(platform::io_error_text(ENOENT));
}

// Has it ended? The pidfd turns readable then; the child is not reaped, so its group id stays ours.
Result<bool> has_ended(const platform::Child& child) {
    pollfd entry{child.native_handle(), POLLIN, 0};
    for (;;) {
        int n = ::poll(&entry, 1, 0);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return err(platform::io_error_text(errno));
    }
}

// Ends everything the script started: its process group, and descendants that left the group, then reaps
// the script's shell.
Result<platform::ExitStatus> end_process_group(platform::Child& child) {
    (void)platform::kill_tree(child, platform::KillTreeOptions{.process_group = true});
    return child.wait();
}

}  // namespace

std::filesystem::path speech_temp_root(const Env& env) {
    auto dir = env.get("TMPDIR");
    if (dir && !dir->empty() && (*dir)[0] == '/') return *dir;
    return "/tmp";
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return err(platform::io_error_text(errno));
    auto written = platform::write_all(fd.get(), bytes);
    if (!written) ::unlink(path.c_str());
    return written;
}

Result<SpeechScriptFile> SpeechScriptFile::create(const std::filesystem::path& root, std::string_view name,
                                                  std::string_view bytes) {
    // The shared temporary folder is open to every user: the script goes into a folder that only we can
    // enter, made under a name nobody can guess or take first.
    auto folder = platform::create_private_temp_dir(root, "morvash-tts.");
    if (!folder) return std::move(folder).take_error();
    std::filesystem::path file = folder.value() / std::string(name);
    auto written = write_new_file(file, bytes, 0600);
    if (!written) {
        ::rmdir(folder->c_str());
        return std::move(written).take_error();
    }
    return SpeechScriptFile(folder.value(), file);
}

SpeechScriptFile::SpeechScriptFile(SpeechScriptFile&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    other.folder_.clear();
    other.file_.clear();
}

SpeechScriptFile::~SpeechScriptFile() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

Result<void> run_native_speech(const SpeechRequest& request, const std::function<bool()>& current,
                               const NativeSpeechOptions& options) {
    SpeechSettings settings = speech_settings(request.rate, request.volume, request.voice);
    auto script = SpeechScriptFile::create(speech_temp_root(options.env),
                                           speech_script_name(options.pid, options.clock.unix_millis(), ".sh"),
                                           posix_speech_script(request.text, settings));
    if (!script) return std::move(script).take_error();
    if (!current()) return ok();

    auto shell = find_program(options.env, "sh");
    if (!shell) return std::move(shell).take_error();
    platform::SpawnOptions spawn;
    spawn.program = shell.value();
    spawn.args = {script->path().string()};
    spawn.environment = options.env.all();
    spawn.stdin_mode = platform::Stdio::null;
    spawn.stdout_mode = platform::Stdio::pipe;
    spawn.stderr_mode = platform::Stdio::pipe;
    spawn.process_group = 0;
    auto child = platform::spawn(spawn);
    if (!child) return std::move(child).take_error();
    platform::UniqueFd out = child->take_stdout();
    platform::UniqueFd errors = child->take_stderr();
    (void)platform::set_nonblocking(out.get());
    (void)platform::set_nonblocking(errors.get());

    std::chrono::seconds limit = speech_time_limit(request.text);
    Clock::Instant deadline = options.clock.now() + limit;
    Captured out_text;
    Captured err_text;
    for (;;) {
        if (!current()) {
            (void)end_process_group(*child);
            return ok();
        }
        auto ended = has_ended(*child);
        if (!ended) {
            // Not left running: it could no longer be cancelled and would overlap the next speech.
            (void)end_process_group(*child);
            return std::move(ended).take_error();
        }
        if (ended.value()) {
            auto status = end_process_group(*child);
            drain(out, out_text);
            drain(errors, err_text);
            if (!status) return std::move(status).take_error();
            return speech_outcome(kEspeakSpeechMessages, status->success(), text_of(std::move(out_text)),
                                  text_of(std::move(err_text)));
        }
        if (options.clock.now() >= deadline) {
            (void)end_process_group(*child);
            return err(time_limit_message(kEspeakSpeechMessages, limit));
        }
        drain(out, out_text);
        drain(errors, err_text);
        options.clock.sleep_for(kSpeechPollPeriod);
    }
}

SpeechRunner native_speech_runner(const Env& env, Clock& clock, std::int64_t pid) {
    return [&env, &clock, pid](const SpeechRequest& request, const std::function<bool()>& current) {
        return run_native_speech(request, current, NativeSpeechOptions{env, clock, pid});
    };
}

}  // namespace quellix::tts
