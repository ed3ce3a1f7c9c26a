// State save and restore of the real module over the test filter's IPersistStream:
// the host's two-call getState, setState, and the faults of Save and Load.
#include "unit/instance/ModuleFixture.h"

#include "ComIds.h"
#include "unit/editorstate/StillProcessing.h"
#include "testfilter/Emulation.h"

namespace {

using namespace fixture;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Sentinel written into size outputs before a call, so a size the call never wrote cannot be
// mistaken for a real answer such as 0.
const int32_t kUntouched = int32_t(0xCAFECAFE);

// Deterministic bytes that do not repeat every 256: the i / 251 term shifts the cycle, so byte 0
// is 0 but byte 256 is 1, and a block copied from the wrong offset shows up.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

// A refusal and a fault give the same answer; only the raising rows need a real CPU.
struct Refusal {
    HRESULT result;
    int32_t raise;
};
// S_FALSE is a success code, yet it is listed here because the module must refuse on it just as on
// E_FAIL.
const Refusal kFailing[] = {{E_FAIL, TfRaiseNone}, {S_FALSE, TfRaiseNone}};
// The result is S_OK because the raise happens before any result is returned.
const Refusal kRaising[] = {{S_OK, TfRaiseAccessViolation}, {S_OK, TfRaiseCxxSeh}};

class State : public InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        if (HasFatalFailure()) return;  // no module or no instance to go on with
        init();
        // Every test below works through this interface of the fixture's instance.
        persistence.reset(query<IStatePersistence>(instance, hostid::IStatePersistence));
        ASSERT_TRUE(persistence);
    }
    void TearDown() override {
        // Released before the base tear-down, so this reference does not outlive the instance.
        persistence.reset();
        InstanceTest::TearDown();
    }
    void saveBytes(const Bytes& b) { control.SetSaveBytes(b.data(), int32_t(b.size())); }
    // The host's two calls; the block, or nothing when either call refused.
    bool fetch(Bytes* out) {
        int32_t size = kUntouched;
        // Any nonzero return is a refusal.
        if (persistence->getState(nullptr, &size) != 0) return false;
        Bytes buffer(size_t(size) + 8, 0xEE);
        int32_t capacity = size;
        if (persistence->getState(buffer.data(), &capacity) != 0) return false;
        // A successful copy leaves the capacity equal to the size the first call reported.
        EXPECT_EQ(capacity, size);
        EXPECT_EQ(Bytes(buffer.begin() + size, buffer.end()), Bytes(8, 0xEE)) << "written past the block";
        buffer.resize(size_t(size));
        *out = buffer;
        return true;
    }
    // The instance still processes: a note passes through a range.
    void expectProcessing() { expectStillProcessing(instance, host, &now_); }
    void refusedSave(const Refusal& c);
    void refusedLoad(const Refusal& c);
    ComRef<IStatePersistence> persistence;
    // Kept across expectProcessing calls within one test and passed to expectStillProcessing by
    // pointer.
    int32_t now_ = 0;
};

// The sizes cover a single byte, a small block, one just past 4096 and a full 1 MiB.
TEST_F(State, ARoundTripHandsLoadExactlyWhatSaveWrote) {
    for (size_t n : {size_t(1), size_t(10), size_t(4099), size_t(1) << 20}) {
        SCOPED_TRACE(n);
        control.ClearLog();
        const Bytes saved = pattern(n);
        saveBytes(saved);
        Bytes block;
        ASSERT_TRUE(fetch(&block));
        EXPECT_TRUE(block == saved);
        // Both getState calls together cause a single Save; the copy call uses the snapshot the
        // size request took.
        EXPECT_EQ(calls({TfSave, TfLoad}), (Strings{"Save(1)"}));

        saveBytes({});  // what Load gets must come from the block, not the filter
        EXPECT_EQ(0, persistence->setState(block.data(), int32_t(block.size())));
        EXPECT_TRUE(control.loadedBytes() == saved);
        TfLoadInfo load = control.loadInfo();
        // Load sees a stream positioned at 0 whose Stat succeeds and reports n bytes, and it reads
        // all n.
        EXPECT_EQ(load.entryPosition, 0);
        EXPECT_EQ(load.statResult, S_OK);
        EXPECT_EQ(load.statSize, int32_t(n));
        EXPECT_EQ(load.bytesRead, int32_t(n));
    }
}

TEST_F(State, TheBlockEndsAtTheHighestOffsetWrittenNotTheFinalPosition) {
    control.SetSaveMode(TfSaveSeekBack);
    Bytes block;
    ASSERT_TRUE(fetch(&block));
    // In this mode the filter seeks back and overwrites bytes 2 to 4, so the block keeps all 10
    // bytes and the overwritten values.
    EXPECT_EQ(block, (Bytes{0x00, 0x01, 0xA0, 0xA1, 0xA2, 0x05, 0x06, 0x07, 0x08, 0x09}));
}

TEST_F(State, ABufferOneByteTooSmallCopiesNothingAndCostsTheSnapshot) {
    saveBytes(pattern(16));
    int32_t size = kUntouched;
    ASSERT_EQ(0, persistence->getState(nullptr, &size));
    ASSERT_EQ(size, 16);
    Bytes buffer(16, 0xEE);
    int32_t capacity = 15;
    // Capacity 15 for a 16-byte block is refused, the capacity is left at 15, and nothing is
    // copied.
    EXPECT_EQ(1, persistence->getState(buffer.data(), &capacity));
    EXPECT_EQ(capacity, 15);
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
    capacity = 16;
    // Even the right capacity is refused now, because the failed copy already used up the
    // snapshot.
    EXPECT_EQ(1, persistence->getState(buffer.data(), &capacity));
    EXPECT_EQ(buffer, Bytes(16, 0xEE));
    // A fresh size request starts over.
    Bytes block;
    ASSERT_TRUE(fetch(&block));
    EXPECT_EQ(block, pattern(16));
}

TEST_F(State, ACopyWithoutASizeRequestOrWithoutSizeIsRefused) {
    saveBytes(pattern(4));
    Bytes buffer(8, 0xEE);
    int32_t capacity = 8;
    // No size request came first, so there is no snapshot to copy.
    EXPECT_EQ(1, persistence->getState(buffer.data(), &capacity));
    EXPECT_EQ(capacity, 8);
    EXPECT_EQ(1, persistence->getState(nullptr, nullptr));
    EXPECT_EQ(1, persistence->getState(buffer.data(), nullptr));
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
    // None of these calls reached Save.
    EXPECT_TRUE(calls({TfSave}).empty());
}

TEST_F(State, ASecondSizeRequestSavesAfresh) {
    saveBytes(pattern(4));
    int32_t size = kUntouched;
    ASSERT_EQ(0, persistence->getState(nullptr, &size));
    EXPECT_EQ(size, 4);
    const Bytes second = {9, 8, 7, 6, 5, 4};
    saveBytes(second);
    Bytes block;
    ASSERT_TRUE(fetch(&block));
    EXPECT_EQ(block, second);
    // Each size request runs Save again, and the later snapshot of 6 bytes replaces the earlier
    // one of 4.
    EXPECT_EQ(calls({TfSave}), (Strings{"Save(1)", "Save(1)"}));
}

TEST_F(State, ASaveThatWritesNothingGivesSizeZeroAndThenARefusal) {
    int32_t size = kUntouched;
    EXPECT_EQ(0, persistence->getState(nullptr, &size));
    // With no bytes set, Save writes nothing: the size request succeeds with 0, but there is no
    // block, so the copy is refused.
    EXPECT_EQ(size, 0);
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int32_t capacity = 4;
    EXPECT_EQ(1, persistence->getState(buffer, &capacity));
    EXPECT_EQ(capacity, 4);
    EXPECT_EQ(buffer[0], 0xEE);
}

void State::refusedSave(const Refusal& c) {
    SCOPED_TRACE(testing::Message() << c.result << "/" << c.raise);
    control.SetResult(TfSave, c.result);
    control.SetRaise(TfSave, c.raise);
    int32_t size = kUntouched;
    // The size request must be refused when Save fails or raises.
    EXPECT_EQ(1, persistence->getState(nullptr, &size));
    // The fault is cleared before fetch, which would otherwise fail as well; fetch then proves
    // that the refused Save left nothing behind.
    control.SetResult(TfSave, S_OK);
    control.SetRaise(TfSave, TfRaiseNone);
    Bytes block;
    ASSERT_TRUE(fetch(&block));
    EXPECT_EQ(block, pattern(8));
    expectProcessing();
}

TEST_F(State, AFailingSaveIsRefusedAndTheInstanceStaysUsable) {
    saveBytes(pattern(8));
    for (const Refusal& c : kFailing) refusedSave(c);
}

PAL_LEFT_OUT_RAISING_WHEN_EMULATED("State.ARaisingSaveIsRefusedAndTheInstanceStaysUsable");
TEST_F(State, ARaisingSaveIsRefusedAndTheInstanceStaysUsable) {
    saveBytes(pattern(8));
    for (const Refusal& c : kRaising) refusedSave(c);
}

TEST_F(State, SetStateRefusesEmptyNegativeOrMissingDataWithoutCallingLoad) {
    const uint8_t data[4] = {1, 2, 3, 4};
    struct Case {
        const void* data;
        int32_t size;
    } cases[] = {{data, 0}, {data, -1}, {data, INT32_MIN}, {nullptr, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Size 0, a negative size, INT32_MIN and a null pointer are each refused before Load is
        // reached.
        EXPECT_EQ(1, persistence->setState(c.data, c.size));
    }
    EXPECT_EQ(control.loadInfo().loads, 0);
    EXPECT_TRUE(calls({TfLoad}).empty());
}

void State::refusedLoad(const Refusal& c) {
    SCOPED_TRACE(testing::Message() << c.result << "/" << c.raise);
    const Bytes data = pattern(32);
    control.SetResult(TfLoad, c.result);
    control.SetRaise(TfLoad, c.raise);
    // Load runs and reads all 32 bytes, but its failure or raise still makes setState refuse.
    EXPECT_EQ(1, persistence->setState(data.data(), int32_t(data.size())));
    EXPECT_TRUE(control.loadedBytes() == data);  // Load did run and read it all
    control.SetResult(TfLoad, S_OK);
    control.SetRaise(TfLoad, TfRaiseNone);
    // A 5-byte load afterwards succeeds, and Stat reports 5, not 32, so each setState builds its
    // stream from the data it is given.
    EXPECT_EQ(0, persistence->setState(data.data(), 5));
    EXPECT_EQ(control.loadInfo().statSize, 5);
    expectProcessing();
}

TEST_F(State, AFailingLoadIsRefusedAndTheInstanceStaysUsable) {
    for (const Refusal& c : kFailing) refusedLoad(c);
}

PAL_LEFT_OUT_RAISING_WHEN_EMULATED("State.ARaisingLoadIsRefusedAndTheInstanceStaysUsable");
TEST_F(State, ARaisingLoadIsRefusedAndTheInstanceStaysUsable) {
    for (const Refusal& c : kRaising) refusedLoad(c);
}

TEST_F(State, AFilterWithoutPersistStreamHasNoStateButItsClassId) {
    // This filter does not expose the persist-stream interface, so only the class id is left to
    // report.
    control.SetInterfaces(TfHasOutputConnect | TfHasPropertyPages);
    IMidiModule* other = module->create(CLSID_TestFilter1);
    ASSERT_NE(other, nullptr);
    {
        ComRef<IStatePersistence> p(query<IStatePersistence>(other, hostid::IStatePersistence));
        ASSERT_TRUE(p);
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(1, p->setState(data, 4));
        int32_t size = kUntouched;
        EXPECT_EQ(1, p->getState(nullptr, &size));
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int32_t capacity = 4;
        EXPECT_EQ(1, p->getState(buffer, &capacity));
        EXPECT_EQ(buffer[0], 0xEE);
        uint8_t id[17];
        std::memset(id, 0xEE, sizeof id);
        // Exactly 16 bytes are written; the 17th guard byte stays 0xEE.
        EXPECT_EQ(0, p->getClassId(id));
        EXPECT_EQ(0, std::memcmp(id, &CLSID_TestFilter1, 16));
        EXPECT_EQ(id[16], 0xEE);
    }
    EXPECT_TRUE(calls({TfSave, TfLoad}).empty());
    other->Release();
}

}  // namespace
