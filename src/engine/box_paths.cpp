#include "engine/box_paths.h"

#include "cli/error.h"
#include "cli/text.h"

#include <utility>
#include <vector>

namespace tavrin {

namespace {

rt::task<bool> box_test(std::string box, const char* flag, std::string path) {
    std::vector<std::string> command{"test", flag, box_path_word(path)};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(command));
    co_return r.code == 0;
}

}  // namespace

std::string engine_path_word(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    // "-x" would be an option; "name:path" names a file in the container
    // "name" for the engine's cp. Either way "./" keeps it a plain path.
    if (path.front() == '-' || path.find(':') != std::string_view::npos)
        return std::string("./").append(path);
    return std::string(path);
}

std::string box_path_word(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    return std::string("/").append(path);
}

rt::task<CommandOutput> copy_in(std::string box, std::string host_path, std::string box_path, bool follow_link) {
    std::vector<std::string> args{"cp"};
    if (follow_link) args.push_back("-L");
    args.push_back(engine_path_word(host_path));
    args.push_back(container_name(box) + ":" + box_path_word(box_path));
    co_return co_await docker_capture(std::move(args));
}

rt::task<bool> box_path_is_dir(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-d", std::move(path));
}

rt::task<bool> box_path_exists(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-e", std::move(path));
}

rt::task<bool> box_path_is_link(std::string box, std::string path) {
    co_return co_await box_test(std::move(box), "-h", std::move(path));
}

// How often a look whose answer did not come whole is made again.
constexpr int kPathKindLooks = 3;

rt::task<BoxPathKind> box_path_kind(std::string box, std::string path) {
    // One exec instead of a test per question: each costs the engine a
    // process of its own. The path is an argument, never part of the script.
    // The letters go out in one write that ends with a dot: docker's exec can
    // lose the output of a process that ends at once, and an answer without
    // its dot is no answer (a missing path prints the dot alone).
    std::vector<std::string> command{
        "sh", "-c",
        "k=; [ -e \"$1\" ] && k=e; [ -d \"$1\" ] && k=${k}d; [ -h \"$1\" ] && k=${k}l; echo \"$k.\"", "sh",
        box_path_word(path)};
    BoxPathKind kind;
    for (int look = 1; look <= kPathKindLooks; ++look) {
        // The dot ends the answer: a client still running after it is not
        // waited for.
        CommandOutput r = co_await exec_in_box_answer(box, command, [](std::string_view out) {
            return out.ends_with(".\n");
        });
        if (r.code != 0) co_return kind;
        std::string answer = trim_space(r.stdout_text());
        if (!answer.ends_with('.')) continue;
        kind.answered = true;
        kind.exists = answer.find('e') != std::string::npos;
        kind.dir = answer.find('d') != std::string::npos;
        kind.link = answer.find('l') != std::string::npos;
        co_return kind;
    }
    co_return kind;
}

rt::task<void> box_mkdir_p(std::string box, std::string path) {
    std::vector<std::string> command{"mkdir", "-p", box_path_word(path)};
    CommandOutput r = co_await exec_in_box_capture(std::move(box), std::move(command));
    if (r.code != 0) throw Failed(1, "could not create '" + path + "': " + r.failure_reason());
}

}  // namespace tavrin
