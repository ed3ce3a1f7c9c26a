/*
 * Writes event records into a payload and reads them back for the channel. A batch is a u32 count,
 * then the records as raw bytes. After them, in record order, come a u32 size, a u32 valid flag
 * and the bytes for each record whose type carries a sysex block. The writers reserve the count,
 * skip records the list will not give, and patch in the number written. The readers cap the count
 * at kMaxRecords and take the whole record array before any block, then make each block anew with
 * the receiving side's allocator.
 */
#include "channel/RecordBatch.h"

#include "channel/ChannelProtocol.h"
#include "interfaces/ComExtras.h"
#include "services/SysexAllocator.h"

namespace channel {
namespace {

void writeBlock(PayloadWriter& w, const MfxEvent& record, IMfxSysexAllocator* allocator) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // A missing allocator, a failed lookup or an oversized block still writes two u32 (0, 0), so
    // the reader stays in step.
    const bool valid = allocator && allocator->getData(mfxdata::blockHandle(record), &data, &size) == S_OK &&
                       size <= kMaxBlockBytes;
    w.u32(valid ? size : 0);
    w.u32(valid ? 1 : 0);
    if (valid) w.bytes(data, size);
}

// The block of a record read from the other side, made anew by the allocator; 0 for none.
SysexHandle readBlock(PayloadReader& r, IMfxSysexAllocator* allocator) {
    const uint32_t size = r.u32();
    const uint32_t valid = r.u32();
    if (!r.ok() || size > kMaxBlockBytes) return 0;
    // The size bytes are consumed even when they will not be used, so the next block is read from
    // its own start.
    const uint8_t* bytes = r.view(valid ? size : 0);
    if (!valid || !bytes || !allocator) return 0;
    SysexHandle block = 0;
    uint8_t* data = nullptr;
    uint32_t got = 0;
    if (allocator->create(size, &block) != S_OK || !block) return 0;
    if (allocator->getData(block, &data, &got) == S_OK && got == size && size) std::memcpy(data, bytes, size);
    return block;
}

// Empty when there is no list or its allocator call fails. Blocks are then written as invalid and
// read back as none.
ComRef<IMfxSysexAllocator> allocatorOf(IMfxEventList* list) {
    ComRef<IMfxSysexAllocator> allocator;
    if (list && list->allocator(allocator.put()) != S_OK) allocator.reset();
    return allocator;
}

}  // namespace

void writeRecord(PayloadWriter& w, const MfxEvent& record, IMfxSysexAllocator* allocator) {
    // The count of 1 lets a one-record payload be read like any batch.
    w.u32(1);
    w.bytes(&record, sizeof record);
    if (carriesBlock(record)) writeBlock(w, record, allocator);
}

void writeRecords(PayloadWriter& w, IMfxEventList* list) {
    int32_t count = 0;
    if (!list || list->count(&count) != S_OK || count < 0) count = 0;
    ComRef<IMfxSysexAllocator> allocator = allocatorOf(list);
    const size_t at = w.size();
    // A placeholder count, patched at the end with the records actually written.
    w.u32(0);
    uint32_t written = 0;
    std::vector<MfxEvent> blocks;
    // The count is capped at kMaxRecords (1048576), the same limit every reader enforces.
    for (int32_t i = 0; i < count && written < kMaxRecords; ++i) {
        MfxEvent record;
        if (list->get(i, &record) != S_OK) continue;
        w.bytes(&record, sizeof record);
        if (carriesBlock(record)) blocks.push_back(record);
        ++written;
    }
    // Blocks follow all the records, in record order, which is the order the readers expect.
    for (const MfxEvent& record : blocks) writeBlock(w, record, allocator.get());
    w.patchU32(at, written);
}

bool readRecords(PayloadReader& r, SysexAllocator* allocator, std::vector<MfxEvent>* out) {
    const uint32_t count = r.u32();
    if (!r.ok() || count > kMaxRecords) return false;
    // The whole record array must be present before anything is copied.
    const uint8_t* raw = r.view(size_t(count) * sizeof(MfxEvent));
    if (!raw) return false;
    out->resize(count);
    std::memcpy(out->data(), raw, size_t(count) * sizeof(MfxEvent));
    for (size_t i = 0; i < out->size(); ++i) {
        MfxEvent& record = (*out)[i];
        if (!carriesBlock(record)) continue;
        mfxdata::setBlockHandle(record, readBlock(r, allocator));
        if (r.ok()) continue;
        // A batch cut short goes whole: the blocks already made for it are given back.
        for (size_t j = 0; allocator && j <= i; ++j)
            if (carriesBlock((*out)[j]) && mfxdata::blockHandle((*out)[j]))
                allocator->free(mfxdata::blockHandle((*out)[j]));
        out->clear();
        return false;
    }
    return true;
}

bool readRecords(PayloadReader& r, IMfxEventList* list) {
    ComRef<IMfxSysexAllocator> allocator = allocatorOf(list);
    const uint32_t count = r.u32();
    if (!r.ok() || count > kMaxRecords) return false;
    const uint8_t* raw = r.view(size_t(count) * sizeof(MfxEvent));
    if (!raw) return false;
    // The blocks follow all the records; each record goes in once its block is made.
    for (uint32_t i = 0; i < count; ++i) {
        MfxEvent record;
        std::memcpy(&record, raw + size_t(i) * sizeof record, sizeof record);
        // Blocks are read in record order, matching the order writeRecords wrote them.
        if (carriesBlock(record)) mfxdata::setBlockHandle(record, readBlock(r, allocator.get()));
        // Records already added stay in the list when the payload ends early.
        if (!r.ok()) return false;
        list->add(&record);
    }
    return true;
}

// Short records carry no blocks: only the patched count and the raw records.
void writeShortRecords(PayloadWriter& w, IMfxShortEventList* list) {
    int32_t count = 0;
    if (!list || list->count(&count) != S_OK || count < 0) count = 0;
    const size_t at = w.size();
    w.u32(0);
    uint32_t written = 0;
    for (int32_t i = 0; i < count && written < kMaxRecords; ++i) {
        MfxShortEvent record;
        if (list->get(i, &record) != S_OK) continue;
        w.bytes(&record, sizeof record);
        ++written;
    }
    w.patchU32(at, written);
}

bool readShortRecords(PayloadReader& r, IMfxShortEventList* list) {
    const uint32_t count = r.u32();
    if (!r.ok() || count > kMaxRecords) return false;
    // As in readRecords, the whole array must be present before any record is added.
    const uint8_t* raw = r.view(size_t(count) * sizeof(MfxShortEvent));
    if (!raw) return false;
    for (uint32_t i = 0; i < count; ++i) {
        MfxShortEvent record;
        std::memcpy(&record, raw + size_t(i) * sizeof record, sizeof record);
        list->add(&record);
    }
    return true;
}

}  // namespace channel
