// Named mappings of the stand-in: create-or-open within a session, private
// to the user and the session, views that outlive their handle, and
// open-only read-only access, as strumlight-monitor uses it.
#include "tests/support/test_support.h"

#include "compat/win32.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Several tests share this name and count on TearDown having unlinked its object: a block left
// over from an earlier test would not read as zero.
const char *const test_name = "Local\\STRUMLIGHT_COMPAT_TEST";

// Shared memory objects stay in the system after views and handles are gone, so the fixture
// records the name of each object a test may create and unlinks them all at the end.
class compat_mapping : public sandbox_test {
protected:
    void TearDown() override
    {
        // A name may be listed twice or never have become an object; shm_unlink then merely fails,
        // and the result is ignored. The stored names are complete, so the session value no longer
        // matters here.
        for (const std::string &object : objects)
            shm_unlink(object.c_str());
        sandbox_test::TearDown();
    }

    // Maps 150 bytes of `name` in the current session, remembering the
    // object for clean-up.
    uint8_t *map(const char *name, HANDLE *handle_out = nullptr)
    {
        char object[256];
        // The object name depends on the session set at this moment. It is recorded before the
        // create, so even a half-finished create is cleaned up.
        compat_mapping_object_name(name, object, sizeof(object));
        objects.push_back(object);
        // INVALID_HANDLE_VALUE asks for a block backed by memory instead of a file; the size is
        // passed as a high part of 0 and a low part of 150.
        HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL,
                                           PAGE_READWRITE, 0, 150, name);
        if (handle_out)
            *handle_out = handle;
        // A failed create and a failed view both give null, so callers check one pointer.
        if (handle == NULL)
            return nullptr;
        return (uint8_t *)MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 150);
    }

    std::vector<std::string> objects;
};

TEST_F(compat_mapping, a_second_create_opens_the_same_block_unchanged)
{
    uint8_t *first = map(test_name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 0) << "a new block is zero";
    first[0] = 0x11;
    first[149] = 0x22;

    uint8_t *second = map(test_name);
    ASSERT_NE(second, nullptr);
    // Two different addresses show that these are separate views, so the equal bytes below come
    // from shared memory and not from one pointer handed out twice.
    EXPECT_NE(second, first);
    EXPECT_EQ(second[0], 0x11);
    EXPECT_EQ(second[149], 0x22);
    second[1] = 0x33;
    EXPECT_EQ(first[1], 0x33);
}

TEST_F(compat_mapping, a_view_outlives_its_closed_handle)
{
    HANDLE handle;
    uint8_t *view = map(test_name, &handle);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(CloseHandle(handle));
    view[10] = 0x55;
    uint8_t *again = map(test_name);
    ASSERT_NE(again, nullptr);
    // The byte was written after the handle was closed; finding it through a new mapping shows
    // that the old view still reached the shared block.
    EXPECT_EQ(again[10], 0x55);
}

TEST_F(compat_mapping, sessions_keep_their_blocks_apart)
{
    static const struct {
        const char *name;
        const char *first, *second;
        bool shared;
    } cases[] = {
        {"same session", "a", "a", true},
        {"other session", "a", "b", false},
        {"prefix of another", "a", "ab", false},
    };
    std::string own = getenv("STRUMLIGHT_SESSION");
    // The marker makes each case's mapping name unique and is also the byte written. It starts at
    // 1 because a new block is zero: in the second case first[0] becomes 2 while the other
    // session's block still reads 0.
    int marker = 1;
    for (const auto &c : cases) {
        std::string name = std::string("Local\\COMPAT_SESSION_") + std::to_string(marker);
        setenv("STRUMLIGHT_SESSION", (own + c.first).c_str(), 1);
        uint8_t *first = map(name.c_str());
        setenv("STRUMLIGHT_SESSION", (own + c.second).c_str(), 1);
        uint8_t *second = map(name.c_str());
        ASSERT_TRUE(first && second) << c.name;
        first[0] = (uint8_t)marker;
        EXPECT_EQ(second[0] == marker, c.shared) << c.name;
        ++marker;
    }
    setenv("STRUMLIGHT_SESSION", own.c_str(), 1);
}

TEST_F(compat_mapping, no_session_value_means_session_0)
{
    char named_0[256], unset[256], empty[256];
    // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
    // that getenv returned.
    std::string own = getenv("STRUMLIGHT_SESSION");
    setenv("STRUMLIGHT_SESSION", "0", 1);
    compat_mapping_object_name(test_name, named_0, sizeof(named_0));
    unsetenv("STRUMLIGHT_SESSION");
    compat_mapping_object_name(test_name, unset, sizeof(unset));
    setenv("STRUMLIGHT_SESSION", "", 1);
    compat_mapping_object_name(test_name, empty, sizeof(empty));
    setenv("STRUMLIGHT_SESSION", own.c_str(), 1);
    EXPECT_STREQ(unset, named_0);
    EXPECT_STREQ(empty, named_0);
}

TEST_F(compat_mapping, the_block_belongs_to_its_user_alone)
{
    ASSERT_NE(map(test_name), nullptr);
    std::string object = objects.back();
    // The dashes on both sides keep a user id from matching inside a longer number, as 100 would
    // inside 1000.
    EXPECT_NE(object.find("-" + std::to_string(getuid()) + "-"), std::string::npos) << object;
    int fd = shm_open(object.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(compat_mapping, an_object_others_could_reach_is_refused_and_left_alone)
{
    // The object name is easy to guess: another user may have made it first.
    static const struct {
        const char *name;
        mode_t mode;
        bool other_owner; // needs root to give the object away
    } cases[] = {
        {"others may read", 0604, false},
        {"the group may write", 0620, false},
        {"another user's", 0600, true},
    };
    for (const auto &c : cases) {
        if (c.other_owner && geteuid() != 0)
            continue;
        char object[256];
        compat_mapping_object_name(test_name, object, sizeof(object));
        objects.push_back(object);
        // O_EXCL makes this fail if the object exists already, so each case has to unlink its
        // object before the next one starts.
        int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << c.name;
        // The mode given to shm_open is filtered by the umask: under 022, a mode of 0620 would
        // shrink to 0600 and the case would test nothing. fchmod sets it exactly.
        ASSERT_EQ(fchmod(fd, c.mode), 0) << c.name;
        if (c.other_owner) {
            // The mode stays 0600 here, so the foreign owner is the only ground for refusal.
            ASSERT_EQ(fchown(fd, 65534, 65534), 0) << c.name;
        }
        for (bool create : {true, false}) {
            SetLastError(0);
            HANDLE handle = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL,
                                                        PAGE_READWRITE, 0, 150, test_name)
                                   : OpenFileMappingA(FILE_MAP_READ, FALSE, test_name);
            EXPECT_EQ(handle, nullptr) << c.name << (create ? ", created" : ", opened");
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.name;
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // The object was never given a size, so a create that set its 150 bytes before checking
        // the owner and mode would show up here.
        EXPECT_EQ(st.st_size, 0) << c.name << ": the refused object was resized";
        close(fd);
        shm_unlink(object);
    }
}

TEST_F(compat_mapping, names_that_cannot_be_objects_fail)
{
    static const struct {
        const char *name;
        const char *mapping;
        const char *session;
    } cases[] = {
        {"slash in the name", "Local\\A/B", "s"},
        {"slash in the session", "Local\\AB", "s/t"},
    };
    std::string own = getenv("STRUMLIGHT_SESSION");
    for (const auto &c : cases) {
        // The session is part of the object name, so a slash in it spoils the name just as one in
        // the mapping name does.
        setenv("STRUMLIGHT_SESSION", (own + c.session).c_str(), 1);
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                     0, 150, c.mapping),
                  nullptr)
            << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    }
    setenv("STRUMLIGHT_SESSION", own.c_str(), 1);
}

TEST_F(compat_mapping, opening_a_missing_mapping_fails_and_makes_none)
{
    char object[256];
    compat_mapping_object_name(test_name, object, sizeof(object));
    // Recorded although no object should appear, so that one made by mistake does not reach the
    // next test.
    objects.push_back(object);
    for (DWORD access : {FILE_MAP_READ, FILE_MAP_ALL_ACCESS}) {
        SetLastError(0);
        EXPECT_EQ(OpenFileMappingA(access, FALSE, test_name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    int fd = shm_open(object, O_RDONLY, 0);
    EXPECT_LT(fd, 0) << "opening created the object";
    if (fd >= 0)
        close(fd);
}

TEST_F(compat_mapping, a_read_only_open_sees_the_block_and_cannot_write_it)
{
    uint8_t *block = map(test_name);
    ASSERT_NE(block, nullptr);
    HANDLE handle = OpenFileMappingA(FILE_MAP_READ, FALSE, test_name);
    ASSERT_NE(handle, nullptr);
    SetLastError(0);
    // The handle was opened for reading only, and that limits its views: a writable one is
    // refused, while the read view below succeeds on the same handle.
    EXPECT_EQ(MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, 150), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const uint8_t *view = (const uint8_t *)MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 150);
    ASSERT_NE(view, nullptr);
    CloseHandle(handle);
    block[149] = 0x77;
    EXPECT_EQ(view[149], 0x77);
    // The write runs in a child process, so the fault does not end the test program; volatile
    // keeps the compiler from dropping the store.
    EXPECT_DEATH(*(volatile uint8_t *)view = 1, "") << "a read-only view took a write";
}

TEST_F(compat_mapping, a_view_past_the_mapping_size_fails)
{
    // As a mapping looks while another process is still creating it.
    char object[256];
    compat_mapping_object_name(test_name, object, sizeof(object));
    objects.push_back(object);
    // Created without a size, so the object holds 0 bytes when the 150-byte view is requested.
    int fd = shm_open(object, O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    HANDLE handle = OpenFileMappingA(FILE_MAP_READ, FALSE, test_name);
    ASSERT_NE(handle, nullptr);
    SetLastError(0);
    // The refusal has to come from this call: Linux lets mmap reach past an object's end, and only
    // touching those pages raises SIGBUS.
    EXPECT_EQ(MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 150), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(handle);
}

} // namespace
