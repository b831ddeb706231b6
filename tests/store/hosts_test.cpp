/*
 * Checks the registry of remote hosts, a JSON array in hosts.json, and the choice of current host,
 * kept as plain text in current-host. Tests either build the registry through upsert_host and
 * save_hosts or seed it with spit, then compare the raw file as well as what the loading calls
 * return. Reads and writes treat a damaged registry differently: reads give an empty result, while
 * changes throw and leave the file as it was. The last test covers host_name, which depends on the
 * environment alone.
 */
#include "store/hosts.h"

#include "cli/error.h"
#include "store/store_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

HostRecord host(const std::string& name, const std::string& token = "tok") {
    return HostRecord{name, "me@" + name, "tavrin", 7373, 17373, token, 0, 1700000000};
}

// The exact text the store must write for host(name, token), down to key order and created_at as a
// string, so a change to the stored format fails these tests. The token goes in unescaped, which
// lets a test plant a byte that is not UTF-8.
std::string host_json(const std::string& name, const std::string& token = "tok") {
    return R"({"name":")" + name + R"(","target":"me@)" + name +
           R"(","remote_bin":"tavrin","remote_port":7373,"local_port":17373,"token":")" + token +
           R"(","tunnel_pid":0,"created_at":"1700000000"})";
}

class StoreHosts : public StoreTest {
protected:
    std::string registry() { return slurp(at("hosts.json")); }
    // Gives "name:token" in file order, so a test sees both where an entry stands and which
    // version of it is stored.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& h : run([] { return all_hosts(); })) out.push_back(h.name + ":" + h.token);
        return out;
    }
};

TEST_F(StoreHosts, FreshStateDirectory) {
    EXPECT_TRUE(run([] { return all_hosts(); }).empty());
    EXPECT_FALSE(run([] { return load_host("prod"); }));
    EXPECT_FALSE(run([] { return delete_host("prod"); }));
    EXPECT_EQ(run([] { return current_host(); }), "");
    // None of the calls above, not even the delete that finds nothing, may create the state
    // directory.
    EXPECT_FALSE(exists(home));
}

TEST_F(StoreHosts, UpsertReplacesInPlaceOrAppendsAndKeepsTheFilePrivate) {
    run([] { return upsert_host(host("a")); });
    EXPECT_EQ(registry(), "[" + host_json("a") + "]");
    EXPECT_EQ(mode_of(at("hosts.json")), 0600u);

    run([] { return upsert_host(host("b")); });
    // Host a exists already, so it keeps its first place and only its token changes; a new name
    // such as c goes to the end.
    run([] { return upsert_host(host("a", "new")); });
    EXPECT_EQ(names(), (std::vector<std::string>{"a:new", "b:tok"}));
    run([] { return upsert_host(host("c")); });
    EXPECT_EQ(names(), (std::vector<std::string>{"a:new", "b:tok", "c:tok"}));
    EXPECT_EQ(registry(), "[" + host_json("a", "new") + "," + host_json("b") + "," + host_json("c") + "]");
    EXPECT_EQ(run([] { return load_host("b"); }), host("b"));
}

TEST_F(StoreHosts, AWiderRegistryIsNarrowed) {
    spit(at("hosts.json"), "[" + host_json("a") + "]");
    // The upsert must bring this mode back to 0600, since the registry holds tokens.
    fs::permissions(at("hosts.json"), fs::perms(0644));
    run([] { return upsert_host(host("b")); });
    EXPECT_EQ(mode_of(at("hosts.json")), 0600u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a:tok", "b:tok"}));
}

TEST_F(StoreHosts, Delete) {
    run([] { return upsert_host(host("only")); });
    EXPECT_TRUE(run([] { return delete_host("only"); }));
    // Removing the last host leaves an empty array, not an empty or missing file.
    EXPECT_EQ(registry(), "[]");

    run([] { return upsert_host(host("a")); });
    std::string before = registry();
    auto mtime = fs::last_write_time(at("hosts.json"));
    EXPECT_FALSE(run([] { return delete_host("zzz"); }));
    EXPECT_EQ(registry(), before);
    // An unchanged time shows that a delete with no match does not write the file at all; equal
    // content alone would not tell this from a rewrite.
    EXPECT_EQ(fs::last_write_time(at("hosts.json")), mtime);
}

TEST_F(StoreHosts, DuplicateNames) {
    spit(at("hosts.json"), "[" + host_json("prod", "one") + "," + host_json("x") + "," +
                               host_json("prod", "two") + "]");
    // With a name stored twice, a load takes the first entry, but changes reach both: the upsert
    // below replaces each in its place, so prod:three appears twice, and one delete removes the
    // pair.
    EXPECT_EQ(run([] { return load_host("prod"); })->token, "one");
    EXPECT_FALSE(run([] { return load_host("Prod"); }));  // names compare exactly
    run([] { return upsert_host(host("prod", "three")); });
    EXPECT_EQ(names(), (std::vector<std::string>{"prod:three", "x:tok", "prod:three"}));
    EXPECT_TRUE(run([] { return delete_host("prod"); }));
    EXPECT_EQ(names(), (std::vector<std::string>{"x:tok"}));
}

TEST_F(StoreHosts, AnUndecodableRegistryReadsEmptyAndIsNeverOverwritten) {
    std::string no_token = host_json("b");
    // Takes out the key, its value and the comma after it, so the text is still valid JSON and
    // only the missing key makes it undecodable.
    no_token.erase(no_token.find(R"("token":"tok",)"), std::string(R"("token":"tok",)").size());
    const std::string bad_registries[] = {
        "[" + host_json("a") + "," + no_token + "]",  // one element lacks a key
        "[" + host_json("a") + ",5]",                  // one element is no object
        "{\"name\":\"a\"}",                            // not an array
        "[" + host_json("a"),                          // cut off
        "[" + host_json("a", "\xFF") + "]",            // not UTF-8
    };
    for (const auto& bad : bad_registries) {
        SCOPED_TRACE(bad);
        spit(at("hosts.json"), bad);
        EXPECT_TRUE(run([] { return all_hosts(); }).empty());
        // Host a is well formed in several of these texts and is still not found: one bad element
        // makes the whole registry unreadable, instead of being skipped as a bad history line is.
        EXPECT_FALSE(run([] { return load_host("a"); }));
        // A change starts from the hosts already stored. Taking an unreadable list as empty here
        // would write back host c alone and lose the rest, so both changes throw.
        EXPECT_THROW(run([] { return upsert_host(host("c")); }), CliError);
        EXPECT_THROW(run([] { return delete_host("a"); }), CliError);
        EXPECT_EQ(registry(), bad);
    }
    fs::remove(at("hosts.json"));
    fs::create_directories(at("hosts.json"));
    EXPECT_THROW(run([] { return upsert_host(host("c")); }), CliError);
}

TEST_F(StoreHosts, SaveHostsWritesTheWholeList) {
    // Deliberately not in alphabetical order, to show that the list is written as given and not
    // sorted.
    std::vector<HostRecord> list = {host("z"), host("a")};
    run([&] { return save_hosts(list); });
    EXPECT_EQ(registry(), "[" + host_json("z") + "," + host_json("a") + "]");
    run([] { return save_hosts({}); });
    EXPECT_EQ(registry(), "[]");
    EXPECT_EQ(mode_of(at("hosts.json")), 0600u);
}

TEST_F(StoreHosts, CurrentHost) {
    // Surrounding whitespace is trimmed first, then "local" reads as the empty name, which stands
    // for no remote host. The match is exact, so "Local" remains a host name.
    const std::pair<std::string, std::string> cases[] = {
        {"prod\n", "prod"}, {" \tlocal \r\n", ""}, {"Local", "Local"}, {"", ""}, {"  \n", ""},
        {"gone", "gone"},  // not checked against the registry
    };
    for (const auto& [text, want] : cases) {
        spit(at("current-host"), text);
        EXPECT_EQ(run([] { return current_host(); }), want) << "'" << text << "'";
    }
    // Text that is not UTF-8 reads as no current host and does not throw.
    spit(at("current-host"), "bad\xFF");
    EXPECT_EQ(run([] { return current_host(); }), "");

    // With the state directory gone, set_current_host has to create it before it can write.
    fs::remove_all(home);
    run([] { return set_current_host("prod"); });
    EXPECT_EQ(slurp(at("current-host")), "prod");
    EXPECT_EQ(run([] { return current_host(); }), "prod");
    run([] { return set_current_host("local"); });
    EXPECT_EQ(run([] { return current_host(); }), "");
}

// TAVRIN_HOST comes before HOSTNAME, and "localhost" is the last resort. An empty value counts as
// not set, so the search goes on to the next one.
TEST(StoreHostName, FromTheEnvironment) {
    {
        scoped_env a("TAVRIN_HOST", "box.example");
        scoped_env b("HOSTNAME", "machine");
        EXPECT_EQ(host_name(), "box.example");
    }
    {
        scoped_env a("TAVRIN_HOST", "");
        scoped_env b("HOSTNAME", "machine");
        EXPECT_EQ(host_name(), "machine");
    }
    {
        scoped_env a("TAVRIN_HOST", nullptr);
        scoped_env b("HOSTNAME", "");
        EXPECT_EQ(host_name(), "localhost");
    }
}

}  // namespace
