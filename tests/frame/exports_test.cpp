// The export frame seen through the exports, with objects registered the
// way the object kinds will register themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/export_call.h"
#include "frame/fields.h"
#include "frame/lists.h"
#include "support/diag_capture.h"

using namespace kdm;
using test::DiagCapture;

namespace {

// Fields start at -99 so a test can see which of them DBI_GetLastError filled in.
struct LastError {
    bool set = false;
    int32_t code = -99, sub1 = -99, sub2 = -99;
    std::string message;
};

LastError Last() {
    LastError e;
    const char* message = nullptr;
    // set is true only when DBI_GetLastError returns nonzero; the message pointer is copied into
    // the string right away.
    e.set = DBI_GetLastError(&e.code, &e.sub1, &e.sub2, &message) != 0;
    if (message != nullptr)
        e.message = message;
    return e;
}

// Logs "shutdown" from Shutdown and "deleted" from its destructor, so the tests can check whether
// and in what order an object was torn down.
class Probe : public TSmartClass {
public:
    explicit Probe(std::vector<std::string>* log) : m_log(log) {}
    ~Probe() override { m_log->push_back("deleted"); }

protected:
    void Shutdown() override { m_log->push_back("shutdown"); }

private:
    std::vector<std::string>* m_log;
};

// Registers a probe and removes what is left of it at the end.
class Registered {
public:
    // The handle is taken from the registry argument at construction, so every Registered owns
    // exactly one registration.
    Registered(CDBIHandleList& registry, std::vector<std::string>* log)
        : m_registry(registry), handle(registry.Register(new Probe(log))) {}
    // Destroying a handle that the test already destroyed is accepted, because a second destroy is
    // no error.
    ~Registered() { m_registry.Destroy(handle); }
    CDBIHandleList& m_registry;
    uint32_t handle;
};

TEST(HandleRegistry, HandlesAreUniqueAcrossKindsAndSkipZero) {
    std::vector<std::string> log;
    // Setting the shared counter just below the 32-bit wrap makes the 18 registrations cross it.
    // The expected set holds 0xFFFFFFFE, 0xFFFFFFFF and then 1, so 0 is skipped. No handle repeats
    // across the six registries, which shows they draw from one counter.
    SetHandleCounterForTesting(0xFFFFFFFDu);
    std::vector<std::unique_ptr<Registered>> objects;
    CDBIHandleList* registries[] = {&DatabaseHandles(),     &DataSetHandles(),
                                    &SetupClientHandles(),  &PictureGrabberHandles(),
                                    &BackupWriterHandles(), &ServerListHandles()};
    for (int round = 0; round < 3; ++round)
        for (CDBIHandleList* r : registries)
            objects.push_back(std::make_unique<Registered>(*r, &log));
    std::set<uint32_t> seen;
    for (auto& o : objects) {
        EXPECT_NE(o->handle, 0u);
        EXPECT_TRUE(seen.insert(o->handle).second) << o->handle;
    }
    EXPECT_TRUE(seen.count(0xFFFFFFFEu) && seen.count(0xFFFFFFFFu) && seen.count(1u));
}

TEST(HandleRegistry, AHandleOfAnotherKindIsInvalid) {
    std::vector<std::string> log;
    Registered dataset(DataSetHandles(), &log);
    // The handle exists, but only in the dataset registry, so a database export fails with code 4
    // and zero sub-codes.
    EXPECT_FALSE(Database_SetOptions(dataset.handle, 1));
    LastError e = Last();
    EXPECT_EQ(e.code, 4);
    EXPECT_EQ(e.message, "Invalid database handle.");
    EXPECT_EQ(e.sub1, 0);
    EXPECT_EQ(e.sub2, 0);
}

TEST(HandleRegistry, DestroyReleasesTheRegistrysReference) {
    std::vector<std::string> log;
    auto* probe = new Probe(&log);
    uint32_t handle = DatabaseHandles().Register(probe);
    probe->AddRef(); // another holder, as a database holds its datasets
    EXPECT_TRUE(Database_Destroy(handle));
    // Database_Destroy removes the handle and drops only the registry's reference. With the extra
    // AddRef nothing is torn down yet, but calls through the handle already fail with code 4.
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(DatabaseHandles().Contains(handle));
    EXPECT_FALSE(Database_Disconnect(handle));
    EXPECT_EQ(Last().code, 4);
    // Releasing the last reference runs Shutdown before the destructor.
    probe->Release();
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "deleted"}));
    EXPECT_TRUE(Database_Destroy(handle)) << "a second destroy is no error";
}

struct EnumState {
    std::vector<KdmHandle> seen;
    KdmHandle stopAt = 0;
    KdmHandle destroyAt = 0;
};

// Records every handle it is shown, can destroy one during the walk, and returns true only at
// stopAt; since no handle is 0, the default stopAt never stops the walk.
KdmBool KDM_API Visit(KdmUserData data, KdmHandle handle) {
    auto* state = reinterpret_cast<EnumState*>(data);
    state->seen.push_back(handle);
    if (handle == state->destroyAt)
        Database_Destroy(handle); // re-entrant: the registry lock is held
    return handle == state->stopAt;
}

TEST(HandleRegistry, EnumerationInHandleOrderStopsAtTrue) {
    std::vector<std::string> log;
    Registered a(DatabaseHandles(), &log), b(DatabaseHandles(), &log), c(DatabaseHandles(), &log);
    EnumState state;
    state.stopAt = b.handle;
    KdmHandle found = 0;
    // The walk goes in handle order, so a comes before b. It stops at the first true from the
    // callback and reports that handle through found.
    ASSERT_TRUE(DBI_EnumDatabases(Visit, reinterpret_cast<KdmUserData>(&state), &found));
    EXPECT_EQ(found, b.handle);
    EXPECT_EQ(state.seen, (std::vector<KdmHandle>{a.handle, b.handle}));

    EnumState all;
    all.destroyAt = a.handle;
    // Destroying a from inside the callback does not disturb the walk: b and c are still visited.
    // found is 0 because nothing stopped it, and a's probe is torn down at once, before any
    // Registered destructor runs.
    ASSERT_TRUE(DBI_EnumDatabases(Visit, reinterpret_cast<KdmUserData>(&all), &found));
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(all.seen, (std::vector<KdmHandle>{a.handle, b.handle, c.handle}));
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown", "deleted"}));
}

struct MappingCase {
    const char* name;
    void (*raise)();
    int32_t code, sub1, sub2;
    const char* message;
    const char* logged; // null: nothing logged
};

void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row maps a thrown type to the recorded code, sub-codes, text and debug line. A classified
// exception keeps its own three numbers, aborts are -1 and log nothing, and connection errors are
// 2. Plain and list errors are 1. Thrown text and foreign exceptions are 0, and their debug line
// shows only "(0)".
const MappingCase kMappings[] = {
    {"Classified", [] { throw EClassifiedException(9, "server says no", 17, -3); }, 9, 17, -3,
     "server says no", "### ERROR: KDMDBI: server says no (9,17,-3)\n"},
    {"Aborted", [] { throw ECmdAborted(); }, -1, 0, 0, "Command aborted.", nullptr},
    {"Connection", [] { throw CIPConnectionException("X: TCP/IP connection lost.", 5, 6); }, 2, 5,
     6, "X: TCP/IP connection lost.", "### ERROR: KDMDBI: X: TCP/IP connection lost. (2,5,6)\n"},
    {"Plain", [] { throw EException("plain", 300, 100); }, 1, 300, 100, "plain",
     "### ERROR: KDMDBI: plain (1,300,100)\n"},
    {"Collection", [] { ThrowListError(CListException::IndexOutOfRange); }, 1, -1, 200,
     "Collection error; index out of range!",
     "### ERROR: KDMDBI: Collection error; index out of range! (1,-1,200)\n"},
    {"CharString", [] { throw "thrown text"; }, 0, 0, 0, "thrown text",
     "### ERROR: KDMDBI: thrown text (0)\n"},
    {"Foreign", [] { throw std::runtime_error("x"); }, 0, 0, 0, "Unexpected internal error!",
     "### ERROR: KDMDBI: Unexpected internal error! (0)\n"},
};

class ExceptionMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(ExceptionMapping, RecordsCodeNumbersTextAndDebugLine) {
    const MappingCase& c = GetParam();
    DiagCapture capture;
    // RunExport returns 0 when its body throws, after the error has been recorded.
    EXPECT_EQ(RunExport([&] { c.raise(); }), 0);
    LastError e = Last();
    EXPECT_TRUE(e.set);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.sub1, c.sub1);
    EXPECT_EQ(e.sub2, c.sub2);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(capture.Text(), c.logged != nullptr ? c.logged : "");
}

INSTANTIATE_TEST_SUITE_P(Frame, ExceptionMapping, testing::ValuesIn(kMappings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LastErrorRecord, MessageCutTo499Characters) {
    std::string longText(700, 'm');
    // A 700-character thrown text is kept only to its first 499 characters.
    EXPECT_EQ(RunExport([&] { throw longText.c_str(); }), 0);
    EXPECT_EQ(Last().message, std::string(499, 'm'));
}

TEST(LastErrorRecord, HeapExportsLeaveItAlone) {
    // Disconnect(0) records code 4, and the two heap exports succeed without replacing that
    // record. After DBI_TestFunction the record reads as unset.
    EXPECT_FALSE(Database_Disconnect(0));
    KdmBool ok = 0;
    EXPECT_TRUE(DBI_CheckHeap(0x5A, &ok));
    EXPECT_TRUE(DBI_SetHeapDebugOptions(0, 0));
    EXPECT_EQ(Last().code, 4);
    EXPECT_TRUE(DBI_TestFunction());
    EXPECT_FALSE(Last().set);
}

TEST(LastErrorRecord, NullOutPointerIsACodeOneError) {
    // A null out-pointer fails with code 1 and a message naming both the export and the argument.
    EXPECT_FALSE(DBI_CheckHeap(0, nullptr));
    LastError e = Last();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "DBI_CheckHeap: Argument ok must not be a null pointer.");
}

TEST(FieldExports, HandleIsTheDefinitionAndItsName) {
    TDBIFieldDefs defs;
    defs.Add(new TDBIFieldDef("EventText1", "events", 11, 0, 32, 0));
    TKdmDBIField value(*defs[0]);
    defs[0]->bound = &value;
    // The bound value's buffer is filled by hand: byte 0 is set to 0x80, byte 2 holds the length
    // 6, and the text starts at byte 3.
    uint8_t* buffer = value.Buffer();
    buffer[0] = 0x80;
    buffer[2] = 6;
    std::memcpy(buffer + 3, "abcdef", 6);

    // The KdmField handle is the definition pointer itself. The name pointer equals the handle, so
    // the upper-cased name sits at the start of the definition.
    KdmField field = defs[0];
    const char* name = nullptr;
    ASSERT_TRUE(Field_FieldName(field, &name));
    EXPECT_EQ(static_cast<const void*>(name), field);
    EXPECT_STREQ(name, "EVENTTEXT1");
    char text[8];
    // The length passed in limits the copy: three of the six characters arrive, and length reports
    // 3.
    uint8_t length = 3;
    ASSERT_TRUE(Field_AsString(field, text, &length));
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(length, 3);
    int32_t number = 5;
    // Reading a string field as an integer fails with code 1, sub-codes 2 and 270, and a text
    // naming both types; the out-value keeps its 5.
    EXPECT_FALSE(Field_AsInt(field, &number));
    LastError e = Last();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.sub1, 2);
    EXPECT_EQ(e.sub2, 270);
    EXPECT_EQ(e.message, "Field type does not match access method! (Field type=String "
                         "AccessMethod=AsInt)");
    EXPECT_EQ(number, 5);
}

TEST(FieldExports, ABrokenHandleIsAProcessorFaultNotACrash) {
    DiagCapture capture(false);
    int32_t type = 0;
    // An address like 16 faults on read. The fault is caught and recorded as an
    // EProcessorException with code 1 instead of ending the process, while a null field gets the
    // ordinary argument error.
    EXPECT_FALSE(Field_FieldType(reinterpret_cast<KdmField>(uintptr_t(16)), &type));
    LastError e = Last();
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message.rfind("EProcessorException: Access violation at ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find("(Read access to "), std::string::npos) << e.message;
    EXPECT_FALSE(Field_FieldType(nullptr, &type));
    EXPECT_EQ(Last().message, "Field_FieldType: Argument field must not be a null pointer.");
}

} // namespace
