/*
 * Drives a filter COM object directly, the way the module would, and reports what went wrong.
 * create gets the class object first and then makes the instance inside call. Every later filter
 * call also goes through call and callBoxed, which announce the call, run it guarded and timed,
 * and keep the first failure in named_; after that, every further call is refused. After each
 * call, takeOutput passes each output record to OutputAudit::see, then forget records the
 * still-valid sysex handles in freed_ before clearing frees them. A handle that comes back later
 * is therefore counted as already freed, not as invented. BlockInputs turns a song into one input
 * list per block before any call, with directRecord copying sysex into directBlocks() blocks.
 */
#include "DirectDriver.h"

#include <objbase.h>
#include <ocidl.h>

#include <cstdio>
#include <cstring>

#include "ChildProcess.h"
#include "Clock.h"
#include "DirectBlocks.h"
#include "ExceptionWatch.h"
#include "Options.h"
#include "Render.h"
#include "Guard.h"
#include "ComIds.h"

namespace {

// snprintf cuts the text at the buffer's end rather than writing past it.
std::string recordText(const MfxEvent& e) {
    char text[96];
    std::snprintf(text, sizeof text, "type %d on channel %u at %d, data %02X %02X %02X", int(e.type), unsigned(e.channel),
                  e.time, e.data[0], e.data[1], e.data[2]);
    return text;
}

// The data bytes of the record's type that must be below 128.
bool dataBytesFit(const MfxEvent& e) {
    // below is true when every listed data index holds at most 0x7F; for example, below({0, 1}) on
    // data 3C 80 fails at index 1.
    auto below = [&](std::initializer_list<int> at) {
        for (int i : at)
            if (e.data[i] > 0x7F) return false;
        return true;
    };
    switch (e.type) {
    case MfxNote: return below({0, 1, 2});
    case MfxKeyAftertouch:
    case MfxController: return below({0, 1});
    case MfxProgramChange: return below({0});
    case MfxChannelPressure: return below({1});
    case MfxPitchWheel: {
        // Pitch wheel is not checked byte by byte: the signed 16-bit value read at offset 10 must
        // lie in -8192..8191, the 14-bit span centred on zero.
        const int16_t v = int16_t(mfxdata::readU16(e, 10));
        return v >= -8192 && v <= 8191;
    }
    case MfxShortMessage: {
        // data[0] is already below 0x80 here, so only the second of the two data bytes needs
        // checking.
        if (e.data[0] < 0x80) return below({1});  // running status: two data bytes
        // Otherwise data[0] is a status byte, and its count of following data bytes chooses the
        // check: 0 passes, 1 checks data[1], and 2 checks data[1] and data[2].
        const int need = dataByteCount(e.data[0]);
        return need == 0 || (need == 1 ? below({1}) : below({1, 2}));
    }
    default: return true;
    }
}

// For example, times(1, "record", "records") gives "1 record" and times(3, ...) gives "3 records".
std::string times(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Block records are judged only on their handle and channel, while the seven channel-message types
// go on to the channel and data checks below. Any other type is counted as unknown.
void OutputAudit::see(const MfxEvent& e, bool live, bool freed) {
    switch (e.type) {
    case MfxSysex:
    case MfxBlock9:
    case MfxBlock10:
        // A dead handle counts as freed when it was seen freed, and otherwise as invented by the
        // filter.
        if (!live) ++(freed ? freed_ : invented_);
        // A block event has no channel of its own: 0xFF says so.
        if (e.channel > 15 && e.channel != 0xFF && badChannel_++ == 0) firstChannel_ = recordText(e);
        return;
    case MfxNote:
    case MfxKeyAftertouch:
    case MfxController:
    case MfxProgramChange:
    case MfxChannelPressure:
    case MfxPitchWheel:
    case MfxShortMessage:
        break;
    default:
        if (unknownType_++ == 0) firstUnknown_ = recordText(e);
        return;
    }
    // Channel messages need channels 0..15; only a short message may also carry 0xFF.
    const bool channelFits = e.channel <= 15 || (e.type == MfxShortMessage && e.channel == 0xFF);
    if (!channelFits && badChannel_++ == 0) firstChannel_ = recordText(e);
    if (!dataBytesFit(e) && badData_++ == 0) firstData_ = recordText(e);
}

std::string OutputAudit::findings() const {
    std::string out;
    // The "; " separator goes only between findings, so a clean audit gives "".
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
    if (invented_)
        add("the filter output " + times(invented_, "sysex handle", "sysex handles") +
            " its allocator never gave; the module dropped them");
    if (freed_)
        add("the filter output " + times(freed_, "sysex handle", "sysex handles") +
            (freed_ == 1 ? " that was" : " that were") + " already freed; the module dropped them");
    if (unknownType_)
        add("the filter output " + times(unknownType_, "record", "records") + " of unknown type (the first: " +
            firstUnknown_ + "); the module dropped them");
    if (badChannel_)
        add("the filter output " + times(badChannel_, "record", "records") + " on channels above 15 (the first: " +
            firstChannel_ + ")");
    if (badData_)
        add("the filter output " + times(badData_, "record", "records") + " with data bytes of 128 and above (the first: " +
            firstData_ + ")");
    return out;
}

// The block count is lastTick / ticks + 1: with ticks 480, a last tick of 959 gives 2 blocks
// (0..479 and 480..959), and 960 gives 3. ticks must not be zero.
BlockInputs::BlockInputs(const midifile::Song& song, int32_t ticks)
    : ticks_(ticks), count_((song.lastTick() + uint32_t(ticks)) / uint32_t(ticks)), lists_(new DirectEventList[count_]) {
    for (const midifile::Track& track : song.tracks)
        for (const midifile::Event& e : track.events) {
            MfxEvent r;
            // An event goes into list tick / ticks. Events that directRecord refuses are skipped
            // and never reach the filter.
            if (size_t(e.tick / uint32_t(ticks)) < count_ && directRecord(e, r)) lists_[e.tick / uint32_t(ticks)].add(&r);
        }
}

DirectFilter::DirectFilter(const GUID& clsid, bool announce, double callLimitMs)
    : clsid_(clsid), announce_(announce), callLimitMs_(callLimitMs) {}

DirectFilter::~DirectFilter() {
    if (!filter_) return;
    // Its last Release may still run its code: guarded like every other call.
    named_.clear();
    call("Release", [&] { filter_.reset(); });
}

bool DirectFilter::create() {
    // Loading the DLL is the system's time, not the filter's: the class object is got
    // first, and only the creation of the instance is timed.
    ComRef<IClassFactory> factory;
    // CoGetClassObject loads the DLL outside the timed call, so load time never counts against the
    // call limit.
    if (CoGetClassObject(clsid_, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.putVoid()) != S_OK ||
        !factory)
        return false;
    HRESULT hr = E_FAIL;
    call("CreateInstance", [&] {
        hr = factory->CreateInstance(nullptr, mfxid::IMfxFilterPlugin, filter_.putVoid());
    });
    // Success needs all three: the guarded call neither raised nor overran, CreateInstance
    // returned S_OK, and a non-null interface came back.
    return named_.empty() && hr == S_OK && filter_;
}

// Once named_ is set, every call is refused without running.
bool DirectFilter::callBoxed(const char* name, void (*fn)(void*), void* context) {
    if (!named_.empty()) return false;
    // The announcement is sent only when the name differs from the last one sent, so a run of
    // filterEvents calls sends one message.
    if (announce_ && announced_ != name) {
        sayToParent({{"call", name}});
        announced_ = name;
    }
    DWORD code = 0;
    const double started = secondsNow();
    const bool returned = guard::runGuarded(fn, context, &code);
    const double ms = (secondsNow() - started) * 1000;
    // The slowest call is tracked even when the call then fails.
    if (ms > slowestMs_) {
        slowestMs_ = ms;
        slowest_ = name;
    }
    // An exception is reported before any overrun, so a call that both raised and ran long is
    // named for the exception.
    if (!returned) {
        named_ = std::string(name) + " raised " + exceptionText(code);
        return false;
    }
    // The limit applies only when it is positive.
    if (callLimitMs_ > 0 && ms > callLimitMs_) {
        char text[160];
        std::snprintf(text, sizeof text, "%s took %.0f ms, past the call limit of %.0f ms", name, ms, callLimitMs_);
        named_ = text;
        return false;
    }
    return true;
}

// The handles are recorded while they are still valid, because clear() frees them right after.
void DirectFilter::forget(DirectEventList& list) {
    MfxEvent e;
    for (int32_t i = 0; list.get(i, &e) == S_OK; ++i)
        if ((e.type == MfxSysex || e.type == MfxBlock9 || e.type == MfxBlock10) &&
            directBlocks().isValid(mfxdata::blockHandle(e)))
            freed_.insert(mfxdata::blockHandle(e));
    list.clear();
}

void DirectFilter::takeOutput(DirectEventList& out) {
    MfxEvent e;
    for (int32_t i = 0; out.get(i, &e) == S_OK; ++i) {
        const bool blocky = e.type == MfxSysex || e.type == MfxBlock9 || e.type == MfxBlock10;
        const SysexHandle h = blocky ? mfxdata::blockHandle(e) : 0;
        const bool live = blocky && directBlocks().isValid(h);
        // freed is set only for a dead handle found in freed_. A dead handle never seen before is
        // invented.
        audit_.see(e, live, blocky && !live && freed_.count(h) > 0);
    }
    forget(out);
}

void DirectFilter::clearInput(DirectEventList& in) { forget(in); }

// Block b covers ticks b*block to b*block+block-1; for example, with block 480, b=2 covers
// 960..1439. The loop stops at the first failed call, which also skips endPlayback, but leftover
// output is still taken.
bool DirectFilter::play(const midifile::Song& song, int32_t block) {
    BlockInputs inputs(song, block);
    DirectEventList out;
    bool ok = call("beginPlayback", [&] { filter_->beginPlayback(0, &out); });
    takeOutput(out);
    for (size_t b = 0; ok && b < inputs.count(); ++b) {
        const int32_t from = int32_t(b) * block;
        ok = call("filterEvents", [&] { filter_->filterEvents(from, from + block - 1, &inputs[b], &out); });
        // Output is taken before the input is cleared, so a block the filter passed on from its
        // input is still live when audited.
        takeOutput(out);
        clearInput(inputs[b]);
    }
    ok = ok && call("endPlayback", [&] { filter_->endPlayback(int32_t(inputs.count()) * block, &out); });
    takeOutput(out);
    return ok;
}

// One guarded call wraps the whole loop, so guarding and announcing are not paid per block. The
// timer covers only the filterEvents loop. Output is counted and discarded (its blocks freed)
// without any audit.
bool DirectFilter::playTimed(BlockInputs& inputs, double& seconds, uint64_t& outCount) {
    DirectEventList output;
    outCount = 0;
    const int32_t block = inputs.ticks();
    return call("playing", [&] {
        filter_->beginPlayback(0, &output);
        output.clear();
        const double start = secondsNow();
        for (size_t b = 0; b < inputs.count(); ++b) {
            const int32_t from = int32_t(b) * block;
            filter_->filterEvents(from, from + block - 1, &inputs[b], &output);
            outCount += uint64_t(output.size());
            output.clear();
        }
        seconds = secondsNow() - start;
        filter_->endPlayback(int32_t(inputs.count()) * block, &output);
        output.clear();
    });
}

bool DirectFilter::save(std::vector<uint8_t>& bytes) {
    ComRef<IPersistStream> persist;
    bytes.clear();
    // A filter without IPersistStream saves nothing and still succeeds, with bytes left empty.
    if (filter_->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK) return true;
    ComRef<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    if (!call("Save", [&] { persist->Save(stream.get(), TRUE); })) return false;
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    // Only the low 32 bits of the stream size are used.
    bytes.resize(stat.cbSize.LowPart);
    LARGE_INTEGER zero = {};
    // The stream is rewound because Save leaves the position at the end.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), ULONG(bytes.size()), &got);
    return true;
}

bool DirectFilter::load(const std::vector<uint8_t>& bytes) {
    ComRef<IPersistStream> persist;
    // Load is not called when the bytes are empty or the filter has no persistence, and that
    // counts as success.
    if (filter_->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK || bytes.empty()) return true;
    ComRef<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    ULONG put = 0;
    stream->Write(bytes.data(), ULONG(bytes.size()), &put);
    LARGE_INTEGER zero = {};
    // The stream is rewound so Load reads from the first written byte.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return call("Load", [&] { persist->Load(stream.get()); });
}

bool directRecord(const midifile::Event& e, MfxEvent& out) {
    // Non-sysex events go to mfxRecord. Empty sysex is refused outright.
    if (e.kind != midifile::EventKind::Sysex) return mfxRecord(e, out);
    if (e.bytes.empty()) return false;
    std::memset(&out, 0, sizeof out);
    out.time = int32_t(e.tick);
    // 0xFF marks a block record as having no channel, which is what OutputAudit expects.
    out.channel = 0xFF;
    out.type = MfxSysex;
    DirectBlocks& allocator = directBlocks();
    SysexHandle block = 0;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (allocator.create(uint32_t(e.bytes.size()), &block) != S_OK) return false;
    // The block must hold exactly the event's bytes; otherwise it is freed again so it is not left
    // allocated.
    if (allocator.getData(block, &data, &size) != S_OK || size != e.bytes.size()) {
        allocator.free(block);
        return false;
    }
    std::memcpy(data, e.bytes.data(), size);
    mfxdata::setBlockHandle(out, block);
    return true;
}
