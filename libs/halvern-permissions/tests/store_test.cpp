/*
 * Drives PermissionStore against real files: an authority approves a request, the grant is put,
 * and later gets, revokes and page listings are compared with exact values, error texts and file
 * states. Approvals are stamped by a fixed clock, while a lookup uses the clock it is handed or
 * else the system's, which is what the expiry cases turn on. Several tests open the store first
 * and change the file underneath it afterwards, so that the operations meet the bad state rather
 * than the opening. The last fixture test forks, and its processes share nothing but the files.
 */
#include "halvern_permissions/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "files.hpp"
#include "fixtures.hpp"
#include "halvern_permissions/store_file.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

class Store : public ::testing::Test {
  protected:
    // Unwraps the result, so it suits only paths expected to open; tests of a refusal call
    // PermissionStore::open themselves.
    PermissionStore open_store(const std::string& name = "grants.json") {
        return PermissionStore::open(dir.join(name)).value();
    }

    // Capabilities and platform stay fixed, so two requests from here differ only in the tool. The
    // same tool must give the same grant_id each time, because tests rebuild a request instead of
    // keeping it.
    static PermissionRequest request_for(const std::string& tool) {
        return request_with(example_capabilities(), PlatformId::Macos, tool);
    }

    // Grants all the capabilities requested, at the fixture clock's time. The expiry is an
    // absolute time, not a duration: 1700000100 lies 100 after the fixture's now.
    PermissionGrant approve(const PermissionRequest& request,
                            PermissionScope scope = PermissionScope::Persistent,
                            std::optional<std::uint64_t> expiry = std::nullopt) {
        return authority.approve_with(request, request.capabilities(), scope, expiry, clock)
            .value();
    }

    // A failed ASSERT_TRUE returns from this helper only, so the calling test is marked as failed
    // but carries on with its next line.
    void put(const PermissionStore& store, const PermissionRequest& request) {
        const auto stored = store.put(approve(request), request);
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
    }

    // Both unwraps demand success, so a stale cursor has to go through list_page directly, where
    // its error can be read.
    static GrantPage page(const PermissionStore& store, std::uint64_t size,
                          std::optional<GrantPageCursor> cursor = std::nullopt) {
        return store.list_page(GrantPageRequest::create(size, cursor).value()).value();
    }

    TemporaryDirectory dir;
    GrantAuthority authority;
    FixedClock clock{1700000000};
};

TEST_F(Store, OpenNeedsAnAbsolutePathAndAValidFile) {
    EXPECT_EQ(PermissionStore::open("grants.json").error().message(),
              "permission store path must be absolute: \"grants.json\"");
    // Opening a path without a file succeeds and leaves the disk as it was; the file first appears
    // with a put.
    EXPECT_TRUE(PermissionStore::open(dir.join("missing.json")).has_value());
    EXPECT_FALSE(exists(dir.join("missing.json")));
    // Valid JSON is not enough to open: {} parses but lacks the required schema_version.
    write_file(dir.join("bad.json"), "{}");
    EXPECT_EQ(PermissionStore::open(dir.join("bad.json")).error().message(),
              "invalid permission store: missing field \"schema_version\" at line 1 column 1");
}

TEST_F(Store, PutThenGetReturnsTheGrant) {
    // The parent directories do not exist yet, so the put has to create them too.
    const auto store = open_store("new/dir/grants.json");
    const auto request = example_request();
    const auto grant = approve(request);
    ASSERT_TRUE(store.put(grant, request).has_value());
    EXPECT_EQ(mode_of(dir.join("new/dir/grants.json")), 0600);
    EXPECT_EQ(mode_of(dir.join("new/dir/grants.json.lock")), 0600);
    EXPECT_EQ(store.get(request).value(), grant);
    // Another request, or another identity with the same capabilities, finds nothing.
    EXPECT_EQ(store.get(request_for("other")).value(), std::nullopt);
}

TEST_F(Store, PutChecksTheMatchBeforeTheScope) {
    const auto store = open_store();
    const auto request = example_request();
    // This grant is wrong twice, in its tool and in its scope, so the error returned shows which
    // check runs first. The next put fixes the match and leaves only the scope wrong.
    const auto session = approve(request_for("other"), PermissionScope::Session);
    EXPECT_EQ(store.put(session, request).error().message(),
              "permission grant does not match request");
    EXPECT_EQ(store.put(approve(request, PermissionScope::Session), request).error().message(),
              "only persistent grants may be written to the permission store");
    EXPECT_FALSE(exists(dir.join("grants.json.lock")));
}

TEST_F(Store, GetHonoursTheExpiryStrictly) {
    const auto store = open_store();
    const auto request = example_request();
    // The put is accepted although the expiry equals the clock's now, because expiry is judged at
    // lookup: a grant is live only while now < expires_at. Each later put for this request
    // replaces the grant before it.
    ASSERT_TRUE(store.put(approve(request, PermissionScope::Persistent, 1700000000), request));
    EXPECT_EQ(store.get(request, clock).value(), std::nullopt);  // expires_at == now
    ASSERT_TRUE(store.put(approve(request, PermissionScope::Persistent, 1700000100), request));
    EXPECT_TRUE(store.get(request, clock).value().has_value());
    // These two lookups sit on either side of the boundary: with expiry 1700000100, a now of
    // 1700000099 finds the grant and 1700000100 does not.
    EXPECT_TRUE(store.get(request, FixedClock(1700000099)).value().has_value());
    EXPECT_EQ(store.get(request, FixedClock(1700000100)).value(), std::nullopt);
    // Without a clock of its own a lookup reads the system's: that expiry is long past.
    EXPECT_EQ(store.get(request).value(), std::nullopt);
    // The largest 64-bit value must survive the trip through the file and still compare as later
    // than the system's time, without wrapping or losing digits.
    ASSERT_TRUE(store.put(approve(request, PermissionScope::Persistent, UINT64_MAX), request));
    EXPECT_TRUE(store.get(request).value().has_value());
}

// A store file larger than the cap is refused before it is parsed, and a put never replaces
// what it could not read; one at the cap is read as usual.
TEST_F(Store, AFileBeyondTheSizeCapIsAReadErrorAndStaysAsItIs) {
    const auto path = dir.join("grants.json");
    const auto request = example_request();
    put(open_store(), request);
    const std::string document = read_file(path);
    // Trailing spaces are legal JSON whitespace, so the file reaches the cap exactly while its
    // content stays valid, and only its size can be the reason for a refusal one byte later.
    const std::string at_cap = document + std::string(max_store_file_bytes - document.size(), ' ');
    write_file(path, at_cap);
    EXPECT_TRUE(open_store().get(request, clock).value().has_value());

    const std::string beyond = at_cap + " ";
    write_file(path, beyond);
    // The number is 16 * 1024 * 1024, written out here, so a change to max_store_file_bytes must
    // also change this text.
    const std::string refused =
        "cannot read permission store: the file is larger than 16777216 bytes";
    EXPECT_EQ(PermissionStore::open(path).error().message(), refused);
    // The store is opened while other.json is absent, and the oversized file is then renamed into
    // place. Opening that file directly would fail, so this order is what lets get and put meet it
    // and shows that they check the size themselves.
    const auto store = PermissionStore::open(dir.join("other.json")).value();
    ASSERT_EQ(::rename(path.c_str(), dir.join("other.json").c_str()), 0);
    EXPECT_EQ(store.get(request).error().message(), refused);
    EXPECT_EQ(store.put(approve(request_for("new")), request_for("new")).error().message(),
              refused);
    EXPECT_EQ(read_file(dir.join("other.json")), beyond);
}

TEST_F(Store, AMissingStoreCreatesNoFiles) {
    const auto store = open_store();
    EXPECT_EQ(store.get(example_request()).value(), std::nullopt);
    EXPECT_EQ(store.revoke(example_request().grant_id()).value(), RevokeOutcome::NotFound);
    // With no file, revoking everything succeeds without writing an empty document; where a file
    // exists, it is rewritten with no grants instead.
    ASSERT_TRUE(store.revoke_all().has_value());
    const auto empty = page(store, 10);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.next_cursor.has_value());
    EXPECT_FALSE(exists(dir.join("grants.json")));
    EXPECT_FALSE(exists(dir.join("grants.json.lock")));
}

TEST_F(Store, RevokeRemovesOneGrantAndLeavesAnAbsentIdUntouched) {
    const auto store = open_store();
    const auto kept = request_for("kept");
    const auto revoked = request_for("revoked");
    put(store, kept);
    put(store, revoked);

    const auto path = dir.join("grants.json");
    const auto bytes = read_file(path);
    // Equal bytes alone would not prove that nothing was written, since a rewrite can produce the
    // same text. The modification time and the inode reveal it: replacing the file by a rename
    // would bring in another inode.
    struct stat before {};
    ::stat(path.c_str(), &before);
    EXPECT_EQ(store.revoke(request_for("absent").grant_id()).value(), RevokeOutcome::NotFound);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(store.revoke(revoked.grant_id()).value(), RevokeOutcome::Revoked);
    EXPECT_EQ(store.get(revoked).value(), std::nullopt);
    EXPECT_TRUE(store.get(kept).value().has_value());

    ASSERT_TRUE(store.revoke_all().has_value());
    EXPECT_EQ(read_file(path), "{\n  \"schema_version\": 2,\n  \"grants\": {}\n}");
}

TEST_F(Store, AnUnreadableStoreIsNeverTakenForAMissingOne) {
    // A link loop fails its status with ELOOP, not "not found": nothing may be replaced.
    const auto path = dir.join("grants.json");
    // The link's relative target resolves in its own directory, so it points at itself and
    // following it never ends.
    ASSERT_EQ(::symlink("grants.json", path.c_str()), 0);
    const auto store = PermissionStore::open(path);
    // 40 is ELOOP on Linux and the wording is the C library's, so this text is tied to the
    // platform.
    const std::string loop =
        "cannot write permission store: Too many levels of symbolic links (os error 40)";
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), loop);

    // Opened before its link exists, so opening succeeds and each operation below has to detect
    // the loop for itself.
    const auto quiet = PermissionStore::open(dir.join("other.json")).value();
    ASSERT_EQ(::symlink("other.json", dir.join("other.json").c_str()), 0);
    const auto request = example_request();
    EXPECT_EQ(quiet.put(approve(request), request).error().message(), loop);
    EXPECT_EQ(quiet.get(request).error().message(), loop);
    EXPECT_EQ(quiet.revoke(request.grant_id()).error().message(), loop);
    EXPECT_EQ(quiet.revoke_all().error().message(), loop);
    EXPECT_EQ(quiet.list_page(GrantPageRequest::create(1, std::nullopt).value()).error().message(),
              loop);
    struct stat status {};
    // lstat examines the link itself, where stat would fail on the loop. Still finding a link
    // shows that no operation put a regular file in its place.
    ASSERT_EQ(::lstat(dir.join("other.json").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// A user who may write the store's directory renames a private file of their own over the store
// of a host running as root, holding a grant of their choosing: no operation may serve it, and
// none may replace it. The test gives the file away, which takes root.
TEST_F(Store, AStoreFileOfAnotherUserServesNothingAndStaysAsItIs) {
    if (::geteuid() != 0) {
        HALVERN_SKIP_WITHOUT_SYSTEM("giving a file to another user needs root");
    }
    const auto path = dir.join("grants.json");
    const auto store = open_store();
    const auto request = example_request();
    put(store, request);
    // Any uid but 0 would serve, since the test runs as root and the check compares the owner with
    // the current user.
    constexpr uid_t other_user = 65534;
    ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
    const auto bytes = read_file(path);

    const std::string refused =
        "cannot write permission store: permission store is not owned by the current user";
    EXPECT_EQ(PermissionStore::open(path).error().message(), refused);
    EXPECT_EQ(store.get(request).error().message(), refused);
    EXPECT_EQ(store.put(approve(request_for("new")), request_for("new")).error().message(),
              refused);
    EXPECT_EQ(store.revoke(request.grant_id()).error().message(), refused);
    EXPECT_EQ(store.revoke_all().error().message(), refused);
    EXPECT_EQ(store.list_page(GrantPageRequest::create(1, std::nullopt).value()).error().message(),
              refused);
    EXPECT_EQ(read_file(path), bytes);
    // A file rewritten by root could hold the same bytes, so the owner is compared as well.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, other_user);
}

TEST_F(Store, ListsPagesInIdOrderBoundToOneSnapshot) {
    const auto store = open_store();
    std::vector<GrantId> ids;
    for (const char* tool : {"a", "b", "c"}) {
        put(store, request_for(tool));
        ids.push_back(request_for(tool).grant_id());
    }
    // Ids need not sort in the order of the tools, so the expected order comes from the ids, not
    // from insertion.
    std::sort(ids.begin(), ids.end());

    const auto first = page(store, 2);
    ASSERT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.entries[0].id, ids[0]);
    EXPECT_EQ(first.entries[1].id, ids[1]);
    ASSERT_TRUE(first.next_cursor.has_value());
    // The cursor carries the last id already returned, so the next page starts after it, at
    // ids[2].
    EXPECT_EQ(first.next_cursor->last, ids[1]);
    const auto token = first.next_cursor->to_token();
    // The prefix "v1." takes 3 characters, followed by 64 hex digits, a dot and 64 more: 3 + 64 +
    // 1 + 64 = 132.
    EXPECT_EQ(token.size(), 132u);
    EXPECT_EQ(GrantPageCursor::from_token(token).value(), *first.next_cursor);

    // Revoking an absent id writes nothing, so the snapshot holds.
    ASSERT_EQ(store.revoke(request_for("absent").grant_id()).value(), RevokeOutcome::NotFound);
    const auto second = page(store, 2, first.next_cursor);
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].id, ids[2]);
    EXPECT_FALSE(second.next_cursor.has_value());
    EXPECT_EQ(second.entries[0].scope, PermissionScope::Persistent);
    EXPECT_EQ(second.entries[0].issued_at, 1700000000u);

    // This put changes the content and with it the snapshot, so the cursor that just worked is
    // refused even though ids[1] is still stored.
    put(store, request_for("d"));
    const auto expired = store.list_page(GrantPageRequest::create(2, first.next_cursor).value());
    EXPECT_EQ(expired.error().message(), "permission grant listing snapshot expired");

    // Exactly a page's worth: no cursor.
    ASSERT_EQ(store.revoke(request_for("d").grant_id()).value(), RevokeOutcome::Revoked);
    // Two of the four grants remain after this, so a page of 2 is full with nothing behind it: a
    // full page alone must not yield a cursor.
    ASSERT_EQ(store.revoke(ids[0]).value(), RevokeOutcome::Revoked);
    EXPECT_FALSE(page(store, 2).next_cursor.has_value());
}

TEST_F(Store, AMissingStoreHasTheSnapshotOfAnEmptyOne) {
    const auto missing = open_store("missing.json");
    const auto empty = open_store("empty.json");
    ASSERT_TRUE(write_document(dir.join("empty.json"), StoreDocument{}).has_value());
    // A cursor from one is valid for the other: both are {"schema_version":2,"grants":{}}.
    const GrantPageCursor cursor{halvern_json::sha256(R"({"schema_version":2,"grants":{}})"),
                                 example_request().grant_id()};
    // The cursor's id is in neither store, so it marks only a position and need not name a stored
    // grant.
    EXPECT_TRUE(missing.list_page(GrantPageRequest::create(5, cursor).value()).has_value());
    EXPECT_TRUE(empty.list_page(GrantPageRequest::create(5, cursor).value()).has_value());
}

TEST(GrantPaging, ChecksPageSizesAndCursorTokens) {
    // Both ends of the range are inclusive, and 0 and 1001 are the nearest sizes outside it.
    EXPECT_TRUE(GrantPageRequest::create(1, std::nullopt).has_value());
    EXPECT_TRUE(GrantPageRequest::create(1000, std::nullopt).has_value());
    EXPECT_EQ(GrantPageRequest::create(0, std::nullopt).error().message(),
              "invalid permission grant page size 0; maximum is 1000");
    EXPECT_EQ(GrantPageRequest::create(1001, std::nullopt).error().message(),
              "invalid permission grant page size 1001; maximum is 1000");

    // The two halves differ, so swapping them would show in the round trip.
    const std::string a(64, 'a');
    const std::string b = std::string(63, '0') + "1";
    const auto cursor = GrantPageCursor::from_token("v1." + a + "." + b);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->to_token(), "v1." + a + "." + b);
    // Uppercase hex digits are read as their lowercase equals, but the prefix gets no such leeway:
    // "V1." is refused below.
    EXPECT_EQ(GrantPageCursor::from_token("v1." + std::string(64, 'A') + "." + b).value(), *cursor);
    // The cases cover the prefix's case and version, a trailing dot, a third part, a half one
    // digit short on either side, a missing separator, empty input, empty halves and a g, which is
    // no hex digit.
    for (const std::string& bad :
         {"V1." + a + "." + b, "v2." + a + "." + b, "v1." + a + "." + b + ".",
          "v1." + a + "." + b + "." + b, "v1." + a.substr(1) + "." + b,
          "v1." + a + "." + b.substr(1), "v1." + a + b, std::string(), std::string("v1.."),
          "v1." + a + ".g" + b.substr(1)}) {
        const auto refused = GrantPageCursor::from_token(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().message(), "invalid permission grant listing cursor");
    }
}

// Several processes with several threads each put distinct grants at once: the lock file must
// serialise every read-modify-write, or some grants are lost.
TEST_F(Store, ConcurrentPutsFromProcessesAndThreadsLoseNothing) {
    // 4 processes with 4 threads and 3 puts each make 48 distinct tools, well within one page of
    // 1000.
    constexpr int processes = 4;
    constexpr int threads = 4;
    constexpr int puts_per_thread = 3;
    const auto store = open_store();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = true;
            // Threads start after the fork because a child receives only the thread that called
            // fork.
            std::vector<std::thread> workers;
            std::atomic<bool> failed{false};
            for (int t = 0; t < threads; ++t) {
                // t is captured by value because the loop changes it while workers run. What is
                // captured by reference outlives them, as they are joined before the child exits.
                workers.emplace_back([&, t] {
                    for (int n = 0; n < puts_per_thread; ++n) {
                        const auto request = request_for(fmt::format("tool-{}-{}-{}", p, t, n));
                        // A test assertion failing here would be recorded only in the child's
                        // memory, so the flag and the exit status carry the failure to the parent.
                        if (!store.put(approve(request), request)) {
                            failed = true;
                        }
                    }
                });
            }
            for (auto& worker : workers) {
                worker.join();
            }
            // Read after the joins, when no worker can still set it. The child then leaves through
            // _exit, since returning would continue the test run in the child and destroy its copy
            // of the fixture while siblings still write.
            ok = !failed;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    // Every child must finish before the store is read. WIFEXITED is tested first because
    // WEXITSTATUS has meaning only after a normal exit.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A set counts distinct tools, so a duplicate entry cannot hide a lost one.
    std::set<std::string> tools;
    for (const auto& summary : page(store, 1000).entries) {
        tools.insert(summary.tool_id);
    }
    EXPECT_EQ(tools.size(), static_cast<std::size_t>(processes * threads * puts_per_thread));
    // Each grant must also be found by its own request, not just appear in the listing.
    for (int p = 0; p < processes; ++p) {
        for (int t = 0; t < threads; ++t) {
            for (int n = 0; n < puts_per_thread; ++n) {
                EXPECT_TRUE(store.get(request_for(fmt::format("tool-{}-{}-{}", p, t, n)))
                                .value()
                                .has_value());
            }
        }
    }
}

}  // namespace
