#include "engine/images.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/image_archive.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace tavrin {

namespace {

// Whether a failure of an image command came from podman's image store
// being written by another process at that moment (the name was found, what
// it names could not be read), not from the image or the command.
bool store_raced(const CommandOutput& r) { return r.code != 0 && image_read_raced(r.stderr_text()); }

}  // namespace

rt::task<CommandOutput> image_command(std::vector<std::string> args, bool to_end) {
    CommandOutput r;
    for (int attempt = 0;; ++attempt) {
        if (to_end)
            r = co_await docker_capture_to_end(args);
        else
            r = co_await docker_capture(args);
        if (attempt >= 4 || !store_raced(r)) break;
        co_await rt::sleep_ms(100 * (attempt + 1));
    }
    co_return r;
}

void check_image(std::string_view image) {
    if (!image.empty() && image.front() == '-')
        throw Usage("bad image '" + std::string(image) + "'");
}

rt::task<CommandOutput> tag_image(std::string image, std::string name) {
    check_image(image);
    check_image(name);
    std::vector<std::string> args{"tag", image, name};
    co_return co_await image_command(std::move(args), true);
}

namespace {

// The engine refused to remove an image name because a container uses the
// image.
bool image_in_use(const CommandOutput& r) {
    std::string err = ascii_lower(r.stderr_text());
    return err.find("in use") != std::string::npos || err.find("is using") != std::string::npos ||
           err.find("must force") != std::string::npos;
}

bool image_unknown(const CommandOutput& r) {
    std::string err = ascii_lower(r.stderr_text());
    return err.find("no such image") != std::string::npos || err.find("image not known") != std::string::npos;
}

// The second try at a name a container's image holds: the name alone goes
// and the image stays for its containers (podman's untag; docker's forced
// removal of a name untags an image a running container uses).
std::vector<std::string> untag_args(const std::string& engine, const std::string& image) {
    if (engine == "podman") return {"untag", image, image};
    return {"image", "rm", "-f", image};
}

}  // namespace

rt::task<CommandOutput> drop_image_name(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "rm", image};
    CommandOutput r = co_await image_command(args);
    if (r.code != 0 && image_unknown(r)) r.code = 0;
    if (r.code == 0 || !image_in_use(r)) co_return r;
    std::string engine = co_await container_runtime();
    co_return co_await image_command(untag_args(engine, image));
}

rt::task<void> remove_unnamed_image(std::string id) {
    if (id.empty() || id.front() == '-') co_return;
    std::vector<std::string> names{"image", "inspect", "--format", "{{len .RepoTags}}", id};
    CommandOutput r = co_await image_command(std::move(names));
    if (r.code != 0 || trim_space(r.stdout_text()) != "0") co_return;
    std::vector<std::string> remove{"image", "rm", id};
    co_await image_command(std::move(remove));
}

void drop_image_name_now(const std::string& engine, const std::string& image) noexcept {
    if (image.empty() || image.front() == '-') return;
    try {
        // No answer is read: a removal refused because a container uses the
        // image is tried the second way; one of an image already gone fails
        // both times, harmlessly. Each engine run is bounded.
        int code = rt::run_to_end_now({engine, "image", "rm", image}, kRemoveNowLimitMs);
        if (code != 0) {
            std::vector<std::string> argv{engine};
            for (std::string& word : untag_args(engine, image)) argv.push_back(std::move(word));
            rt::run_to_end_now(argv, kRemoveNowLimitMs);
        }
    } catch (...) {
        // Nothing more can be done on the way out.
    }
}

rt::task<CommandOutput> remove_image(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "rm", image};
    co_return co_await image_command(std::move(args));
}

bool valid_image_repository(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    size_t i = 0;
    for (;;) {
        // One part: alphanumeric runs with one separator between each two.
        if (i >= name.size() || !alnum(name[i])) return false;
        while (i < name.size() && alnum(name[i])) ++i;
        if (i == name.size()) return true;
        if (name[i] == '/') {
            ++i;
            continue;
        }
        if (name[i] == '.') {
            ++i;
        } else if (name[i] == '_') {
            ++i;
            if (i < name.size() && name[i] == '_') ++i;
        } else if (name[i] == '-') {
            while (i < name.size() && name[i] == '-') ++i;
        } else {
            return false;
        }
        if (i >= name.size() || !alnum(name[i])) return false;
    }
}

bool has_image_transport(std::string_view image) {
    if (image.find("://") != std::string_view::npos) return true;
    static constexpr std::string_view kTransports[] = {
        "containers-storage:", "dir:", "docker:", "docker-archive:", "docker-daemon:",
        "oci:", "oci-archive:", "ostree:", "sif:", "tarball:"};
    for (std::string_view t : kTransports)
        if (image.starts_with(t)) return true;
    return false;
}

std::string normal_image_name(std::string_view image) {
    for (std::string_view registry : {"localhost/", "docker.io/library/", "docker.io/"})
        if (image.starts_with(registry)) {
            image.remove_prefix(registry.size());
            break;
        }
    std::string name(image);
    if (name.starts_with("sha256:")) return name;
    size_t slash = name.rfind('/');
    size_t tail = slash == std::string::npos ? 0 : slash + 1;
    if (name.find(':', tail) == std::string::npos && name.find('@') == std::string::npos) name += ":latest";
    return name;
}

bool valid_image_reference(std::string_view image) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto alnum_any = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string_view rest = image;
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        // ALGORITHM:HEX, at least 32 characters of it.
        std::string_view digest = rest.substr(at + 1);
        rest = rest.substr(0, at);
        size_t colon = digest.find(':');
        if (colon == std::string_view::npos || colon == 0 || digest.size() - colon - 1 < 32) return false;
        for (char c : digest.substr(0, colon))
            if (!alnum_any(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
        for (char c : digest.substr(colon + 1))
            if (!alnum_any(c)) return false;
    }
    // A tag is what follows the last ":" after the last "/".
    size_t slash = rest.rfind('/');
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        std::string_view tag = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-') return false;
        for (char c : tag)
            if (!alnum_any(c) && c != '_' && c != '.' && c != '-') return false;
    }
    // A first part with ".", ":" or "localhost" names a registry host.
    size_t first = rest.find('/');
    if (first != std::string_view::npos) {
        std::string_view host = rest.substr(0, first);
        if (host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos ||
            host == "localhost") {
            std::string_view port;
            if (size_t c = host.find(':'); c != std::string_view::npos) {
                port = host.substr(c + 1);
                host = host.substr(0, c);
                if (port.empty() || !std::all_of(port.begin(), port.end(), digit)) return false;
            }
            if (host.empty() || host.front() == '-' || host.front() == '.') return false;
            for (char c : host)
                if (!alnum_any(c) && c != '-' && c != '.') return false;
            rest = rest.substr(first + 1);
        }
    }
    return valid_image_repository(rest);
}

namespace {

// Whether the image's inspection shows a value for one of `names` in the
// environment of either configuration the engine keeps ("Config" and docker's
// "ContainerConfig"). None when the answer does not read.
std::optional<bool> image_holds_values(const std::string& inspected, const std::vector<std::string>& names) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(inspected, ec);
    if (ec || !doc.is_array() || doc.as_array().empty() || !doc.as_array()[0].is_object()) return std::nullopt;
    const boost::json::object& image = doc.as_array()[0].as_object();
    for (const char* key : {"Config", "ContainerConfig"}) {
        const boost::json::value* part = image.if_contains(key);
        if (!part || !part->is_object()) continue;
        const boost::json::value* env = part->as_object().if_contains("Env");
        if (!env || !env->is_array()) continue;
        for (const boost::json::value& entry : env->as_array()) {
            if (!entry.is_string()) continue;
            std::string_view pair = entry.get_string();
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
            if (std::find(names.begin(), names.end(), pair.substr(0, eq)) != names.end()) return true;
        }
    }
    return false;
}

}  // namespace

rt::task<std::optional<std::string>> clear_image_env(std::string image, std::vector<std::string> names,
                                                    std::function<rt::task<void>(std::string)> replacing) {
    check_image(image);
    if (names.empty()) co_return std::nullopt;
    std::vector<std::string> inspect{"image", "inspect", image};
    CommandOutput inspected = co_await image_command(inspect);
    if (inspected.code != 0) co_return inspected.failure_reason();
    std::optional<bool> holds = image_holds_values(inspected.stdout_text(), names);
    if (!holds) co_return std::string("the engine's description of the image does not read");
    if (!*holds) co_return std::nullopt;

    ImageId before = co_await image_id(image);
    if (!before.id) co_return before.error;
    if (replacing) co_await replacing(*before.id);
    // The engine copies the container's configuration, values and all, into
    // the image beside the one that --change sets. The image goes out and in
    // again with both rewritten; the load moves the name to the new image and
    // the old one is deleted by its ID.
    auto archive = std::make_shared<EnvScrubbingArchive>(names);
    std::vector<std::string> save{"save", image};
    std::vector<std::string> load{"load", "--quiet"};
    CommandOutput relayed = co_await docker_relay(save, load,
                                                  [archive](std::string_view chunk) { return archive->feed(chunk); });
    for (int again = 0; again < 4 && store_raced(relayed); ++again) {
        co_await rt::sleep_ms(100 * (again + 1));
        archive = std::make_shared<EnvScrubbingArchive>(names);
        relayed = co_await docker_relay(save, load, [archive](std::string_view chunk) { return archive->feed(chunk); });
    }
    std::optional<std::string> failure;
    if (relayed.code != 0)
        failure = relayed.failure_reason();
    else
        failure = archive->finish();
    ImageId after = co_await image_id(image);
    if (!failure && after.id == before.id) failure = "the image was not replaced";
    if (!failure) {
        CommandOutput r = co_await image_command(inspect);
        std::optional<bool> still = image_holds_values(r.stdout_text(), names);
        if (r.code != 0 || !still || *still) failure = "the image still holds a secret value";
    }
    std::vector<std::string> remove{"image", "rm", *before.id};
    co_await image_command(std::move(remove));
    co_return failure;
}

bool image_read_raced(std::string_view err) {
    return err.find("reading image \"") != std::string_view::npos ||
           err.find("locating item named") != std::string_view::npos ||
           err.find("reading data blob size") != std::string_view::npos ||
           err.find("locating image with ID") != std::string_view::npos;
}

rt::task<ImageId> image_id(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}", image};
    // A raced answer is no answer about the image, and taking it for
    // "absent" would pull an image that is there: it is asked again.
    CommandOutput r = co_await image_command(std::move(args));
    ImageId answer;
    if (r.code == 0)
        answer.id = trim_space(r.stdout_text());
    else
        answer.error = r.failure_reason();
    co_return answer;
}

rt::task<std::vector<std::string>> present_image_ids(std::vector<std::string> images) {
    std::vector<std::string> ids;
    if (images.empty()) co_return ids;
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}"};
    for (const std::string& image : images) {
        check_image(image);
        args.push_back(image);
    }
    CommandOutput r = co_await image_command(std::move(args));
    std::string text = r.stdout_text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string id = trim_space(std::string_view(text).substr(start, end - start));
        if (!id.empty()) ids.push_back(std::move(id));
        start = end + 1;
    }
    co_return ids;
}

rt::task<bool> image_exists(std::string image) {
    ImageId answer = co_await image_id(std::move(image));
    co_return answer.id.has_value();
}

rt::task<std::string> pull_reference(std::string image) {
    std::string engine = co_await container_runtime();
    // podman resolves short names through its own search list; docker's meaning
    // of a short name is the public registry's library.
    bool prefixed = engine == "podman" && image.find('/') == std::string::npos &&
                    !image.starts_with("tavrin-");
    std::string reference;
    if (prefixed) reference.append(kPublicRegistry).append("/library/");
    reference.append(image);
    co_return reference;
}

rt::task<bool> pull_image(std::string image) {
    check_image(image);
    std::string reference = co_await pull_reference(image);
    try {
        // Only a notice: a closed standard error must not stop the pull.
        co_await eline("tavrin: pulling " + reference);
    } catch (...) {
        rt::rethrow_if_cancelled();
    }
    std::vector<std::string> args{"pull", reference};
    int code = co_await docker_inherit_to_stderr(std::move(args));
    co_return code == 0;
}

}  // namespace tavrin
