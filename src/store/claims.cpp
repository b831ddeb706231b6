#include "store/claims.h"

#include "cli/error.h"
#include "store/leases.h"
#include "store/state_dir.h"

#include <cerrno>
#include <system_error>

namespace tavrin {

namespace {

std::string claims_dir() { return path_join(tavrin_home(), "claims"); }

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

ClaimReading read_claim_text(std::string_view text) {
    ClaimReading reading;
    size_t nl = text.find('\n');
    // A claim still being written (its first line not whole) is a live one.
    if (nl == std::string_view::npos) {
        reading.alive = true;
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
    rt::file_lock lock = co_await lock_state_file(path);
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
        std::optional<std::string> held = co_await read_text(path);
        if (!held || read_claim_text(*held).alive) co_return std::nullopt;
        if (attempt == 0) rt::remove_file_now(path);
    }
    co_return std::nullopt;
}

rt::task<void> remove_dead_claim(std::string path) {
    rt::file_lock lock = co_await lock_state_file(path);
    std::optional<std::string> held = co_await read_text(path);
    if (held && !read_claim_text(*held).alive) rt::remove_file_now(path);
}

rt::task<std::vector<DeadClaim>> dead_image_claims() {
    std::vector<DeadClaim> dead;
    std::string dir = claims_dir();
    std::vector<std::string> names;
    try {
        names = co_await rt::list_dir(dir);
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return dead;
    }
    for (const std::string& name : names) {
        std::string path = path_join(dir, name);
        std::optional<std::string> text = co_await read_text(path);
        if (!text) continue;
        ClaimReading reading = read_claim_text(*text);
        if (reading.alive) continue;
        dead.push_back(DeadClaim{path, std::move(reading.images)});
    }
    co_return dead;
}

}  // namespace tavrin
