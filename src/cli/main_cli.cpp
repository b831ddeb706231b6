/*
 * Takes --json out of the words, hands the rest to dispatch and reports what was thrown. The
 * exception travels as a pointer to classify, which sorts it into a kind with status and message,
 * and the reporter for that kind ends the process. A cancellation is rethrown, and a closed output
 * stream returns normally.
 */
#include "cli/main_cli.h"

#include "cli/args.h"
#include "cli/dispatch.h"
#include "cli/error.h"
#include "cli/output.h"

namespace tavrin {

namespace {

struct local_error {
    enum { failed, usage, closed, other } kind;
    int code = 1;
    std::string message;
};

local_error classify(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CliError& x) {
        return {x.is_usage() ? local_error::usage : local_error::failed, x.code, x.message};
    } catch (const StreamClosed&) {
        return {local_error::closed, 0, {}};
    } catch (...) {
        return {local_error::other, 1, error_text(e)};
    }
}

}  // namespace

rt::task<void> report_local_error(std::exception_ptr e) {
    // Tested before classify, whose catch-all would turn a cancellation into a failure with status
    // 1.
    if (rt::is_cancellation(e)) std::rethrow_exception(e);
    local_error x = classify(e);
    switch (x.kind) {
        case local_error::failed:
        case local_error::other:
            co_await report_failure(x.code, x.message);
            break;
        case local_error::usage:
            co_await report_usage(x.message);
            break;
        case local_error::closed:
            break;  // the reader went away: nothing to say, status 0
    }
}

rt::task<void> main_cli(std::vector<std::string> args) {
    // For now only --json of the global flags is known; the words are handed
    // on otherwise as given.
    std::vector<std::string> words;
    // From the first "--" on, "--json" is an ordinary word: "x -- --json" keeps all three words
    // and leaves json_mode alone.
    bool after_separator = false;
    for (auto& w : args) {
        if (!after_separator && w == "--json") {
            json_mode = true;
            continue;
        }
        if (w == "--") after_separator = true;
        words.push_back(std::move(w));
    }

    // A catch handler cannot co_await, so the exception is kept here and reported after it.
    std::exception_ptr failure;
    try {
        if (words.empty()) throw Usage("missing command");
        co_await dispatch(words[0], rest_tail(words));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await report_local_error(failure);
}

}  // namespace tavrin
