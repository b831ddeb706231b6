#include "store/claims.h"

#include "cli/error.h"
#include "cli/text.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <cerrno>
#include <charconv>
#include <system_error>

namespace tavrin {

namespace {

std::string claims_dir() { return path_join(tavrin_home(), "claims"); }

constexpr const char* kClaimsBusy =
    "the list of images being made is busy: another command is changing it; try again";

bool valid_key(const std::string& key) {
    if (key.empty() || key.size() > 200 || key.front() == '.') return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool already_exists(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code() == std::errc::file_exists;
    } catch (...) {
        return false;
    }
}

// Whether a first line not yet whole already names its process ("<pid> ")
// and that process is gone.
bool names_gone_process(std::string_view text) {
    int pid = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, pid);
    if (ec != std::errc() || p == end || *p != ' ' || pid < 1) return false;
    return !rt::process_start_ticks(pid);
}

// The claim file's text and how it reads now; none when it is not there.
rt::task<std::optional<ClaimReading>> read_claim(const std::string& path) {
    std::optional<std::string> text = co_await read_text(path);
    if (!text) co_return std::nullopt;
    std::optional<int64_t> age = co_await rt::age_seconds(path);
    co_return read_claim_text(*text, age.value_or(0));
}

// Every claim file's path (none when the folder is absent or unreadable).
rt::task<std::vector<std::string>> claim_paths() {
    std::string dir = claims_dir();
    std::vector<std::string> names;
    try {
        names = co_await rt::list_dir(dir);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(path_join(dir, name));
    co_return paths;
}

}  // namespace

ImageClaim& ImageClaim::operator=(ImageClaim&& o) noexcept {
    if (this != &o) {
        drop();
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

void ImageClaim::drop() noexcept {
    if (path_.empty()) return;
    rt::remove_file_now(path_);
    path_.clear();
}

rt::task<void> ImageClaim::add(std::string image) {
    if (path_.empty()) co_return;
    try {
        co_await rt::append_file(path_, image + "\n", 0644);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
}

std::string claim_text(int pid, uint64_t start_ticks, const std::vector<std::string>& images) {
    std::string text = lease_text(pid, start_ticks);
    for (const std::string& image : images) text += image + "\n";
    return text;
}

ClaimReading read_claim_text(std::string_view text, int64_t age_secs) {
    ClaimReading reading;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
        // A claim being written, unless it was cut short: then no process
        // will ever finish it, and a name it holds must not stay taken.
        reading.alive = age_secs < kClaimWriteGraceSecs && !names_gone_process(text);
        return reading;
    }
    reading.alive = lease_text_alive(text.substr(0, nl));
    std::string_view rest = text.substr(nl + 1);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Only whole lines count: a line still being appended is not one yet.
        if (end == std::string_view::npos) break;
        if (!line.empty()) reading.images.emplace_back(line);
        rest = rest.substr(end + 1);
    }
    return reading;
}

rt::task<std::optional<ImageClaim>> take_image_claim(std::string key, std::vector<std::string> images) {
    if (!valid_key(key)) throw Failed(1, "bad claim name '" + key + "'");
    std::optional<uint64_t> start = rt::process_start_ticks(rt::process_id());
    if (!start) throw std::system_error(ESRCH, std::generic_category(), "process start time");
    std::string dir = claims_dir();
    co_await make_state_folder(dir);
    std::string path = path_join(dir, key);
    std::string text = claim_text(rt::process_id(), *start, images);
    // Under the folder's lock, so a dead claim is taken over by one process
    // only and a sweep never removes a claim taken meanwhile.
    rt::file_lock lock = co_await lock_state_file(path, kClaimsBusy);
    // A claim left by a dead process is taken over; the caller sweeps dead
    // claims (and their images) before it claims.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::exception_ptr failure;
        try {
            co_await rt::create_file(path, text, 0644);
            co_return ImageClaim(path);
        } catch (...) {
            rt::rethrow_if_cancelled();
            failure = std::current_exception();
        }
        if (!already_exists(failure)) std::rethrow_exception(failure);
        std::optional<ClaimReading> held = co_await read_claim(path);
        if (!held || held->alive) co_return std::nullopt;
        if (attempt > 0) break;
        // What the dead holder named may still be in the making by the
        // engine: kept aside for the sweep, the key free for this claim.
        if (held->images.empty())
            rt::remove_file_now(path);
        else
            co_await rt::rename_path(path, path + ".left-" + random_hex(6));
    }
    co_return std::nullopt;
}

rt::task<void> remove_dead_claim(std::string path) {
    rt::file_lock lock = co_await lock_state_file(path, kClaimsBusy);
    std::optional<ClaimReading> held = co_await read_claim(path);
    if (held && !held->alive) rt::remove_file_now(path);
}

rt::task<rt::file_lock> lock_image_claims() { co_return co_await lock_state_file(path_join(claims_dir(), "-"), kClaimsBusy); }

rt::task<bool> claim_still_dead(std::string path) {
    std::optional<ClaimReading> held = co_await read_claim(path);
    co_return held && !held->alive;
}

rt::task<std::vector<std::string>> live_claimed_images() {
    std::vector<std::string> images;
    std::vector<std::string> paths = co_await claim_paths();
    for (const std::string& path : paths) {
        std::optional<ClaimReading> reading = co_await read_claim(path);
        if (!reading || !reading->alive) continue;
        images.insert(images.end(), reading->images.begin(), reading->images.end());
    }
    co_return images;
}

rt::task<std::vector<DeadClaim>> dead_image_claims() {
    std::vector<DeadClaim> dead;
    std::vector<std::string> paths = co_await claim_paths();
    for (const std::string& path : paths) {
        std::optional<ClaimReading> reading = co_await read_claim(path);
        if (!reading || reading->alive) continue;
        std::optional<int64_t> age = co_await rt::age_seconds(path);
        dead.push_back(DeadClaim{path, std::move(reading->images), age.value_or(0)});
    }
    co_return dead;
}

}  // namespace tavrin
