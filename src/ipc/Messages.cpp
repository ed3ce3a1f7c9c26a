/*
 * Encodes and decodes the message shapes that have records or bytes after their fixed part. A
 * batch of records is laid out as a count, then the fixed records, then one block entry (size,
 * valid flag, bytes) for each record that carries a block, in record order. Encoders stop at
 * kMaxRecords, skip records the list fails to give, and patch the count at the end. Decoders first
 * walk the whole payload on a copy of the reader. Only when it is complete and nothing follows do
 * they fill the list, making each block anew with the destination list's allocator.
 */
#include "ipc/Messages.h"

#include "ComIds.h"

namespace ipc {
namespace {

// These three types hold a block handle, not inline data, so their bytes must travel separately.
bool carriesBlock(const MfxEvent& e) { return e.type == MfxSysex || e.type == MfxBlock9 || e.type == MfxBlock10; }

// A block-carrying record's bytes: u32 size, u32 valid, the bytes when valid.
void writeBlock(PayloadWriter& w, const MfxEvent& record, IMfxSysexAllocator* allocator) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The block counts as valid only if the allocator resolves the handle, gives data unless size
    // is 0, and stays within kMaxBlockBytes. Otherwise this writes size 0 and valid 0 with no
    // bytes, and the receiving side gives its copy no block.
    const bool valid = allocator && allocator->getData(mfxdata::blockHandle(record), &data, &size) == S_OK &&
                       (data || size == 0) && size <= kMaxBlockBytes;
    w.u32(valid ? size : 0);
    w.u32(valid ? 1 : 0);
    if (valid) w.bytes(data, size);
}

// Steps over one block's bytes; false when they are not all there.
bool skipBlock(PayloadReader& r) {
    const uint32_t size = r.u32();
    const uint32_t valid = r.u32();
    // A size over kMaxBlockBytes fails even when valid is 0.
    return r.ok() && size <= kMaxBlockBytes && (!valid || r.view(size));
}

// The block of a record read from the other side, made anew; 0 for none (or no memory).
SysexHandle readBlock(PayloadReader& r, IMfxSysexAllocator* allocator) {
    const uint32_t size = r.u32();
    const uint32_t valid = r.u32();
    const uint8_t* bytes = valid ? r.view(size) : nullptr;
    // When valid is 0 or there is no allocator, no block is made. The bytes, if any, are still
    // consumed by view.
    if (!bytes || !allocator) return 0;
    SysexHandle block = 0;
    uint8_t* data = nullptr;
    uint32_t got = 0;
    if (allocator->create(size, &block) != S_OK || !block) return 0;
    if (allocator->getData(block, &data, &got) == S_OK && data && got == size && size) std::memcpy(data, bytes, size);
    return block;
}

ComRef<IMfxSysexAllocator> allocatorOf(IMfxEventList* list) {
    ComRef<IMfxSysexAllocator> allocator;
    // A failed allocator query leaves it null, so blocks are then written as invalid and read as
    // none.
    if (list && list->allocator(allocator.put()) != S_OK) allocator.reset();
    return allocator;
}

template <class List>
int32_t countOf(List* list) {
    int32_t count = 0;
    // A failing or negative count reads as 0 records.
    if (!list || list->count(&count) != S_OK || count < 0) count = 0;
    return count;
}

// Whether the records and the blocks they carry are all there, with nothing after them:
// nothing is made from a batch that is cut short or odd.
bool wholeBatch(PayloadReader r, uint32_t* count) {
    *count = r.u32();
    // r is a copy, so the caller's reader still stands at the count for the real read that
    // follows.
    if (!r.ok() || *count > kMaxRecords) return false;
    const uint8_t* raw = r.view(size_t(*count) * sizeof(MfxEvent));
    if (!raw) return false;
    for (uint32_t i = 0; i < *count; ++i) {
        MfxEvent record;
        // Records are copied out rather than cast, since they sit in the payload at any alignment.
        std::memcpy(&record, raw + size_t(i) * sizeof record, sizeof record);
        if (carriesBlock(record) && !skipBlock(r)) return false;
    }
    return r.done();
}

}  // namespace

void encode(PayloadWriter& w, const RecordsMessage& m) {
    const int32_t count = countOf(m.records);
    ComRef<IMfxSysexAllocator> allocator = allocatorOf(m.records);
    // The count slot is patched with the records actually written: if get fails for one of 5
    // records, it reads 4.
    const size_t at = w.size();
    w.u32(0);
    // The records first, then the blocks of those that carry one, in the same order.
    uint32_t written = 0;
    for (int32_t i = 0; i < count && written < kMaxRecords; ++i) {
        MfxEvent record;
        if (m.records->get(i, &record) != S_OK) continue;
        w.bytes(&record, sizeof record);
        ++written;
    }
    const size_t records = at + sizeof(uint32_t);
    for (uint32_t i = 0; i < written && w.ok(); ++i) {
        MfxEvent record;
        // Rereading the records from the written bytes keeps the blocks in exactly the records and
        // order just written, without calling get again.
        std::memcpy(&record, w.written() + records + size_t(i) * sizeof record, sizeof record);
        if (carriesBlock(record)) writeBlock(w, record, allocator.get());
    }
    w.patchU32(at, written);
}

bool decode(PayloadReader& r, RecordsMessage* m) {
    uint32_t count = 0;
    if (!wholeBatch(r, &count)) return false;
    ComRef<IMfxSysexAllocator> allocator = allocatorOf(m->records);
    // This skips the count that wholeBatch has already checked.
    r.u32();
    const uint8_t* raw = r.view(size_t(count) * sizeof(MfxEvent));
    for (uint32_t i = 0; i < count; ++i) {
        MfxEvent record;
        std::memcpy(&record, raw + size_t(i) * sizeof record, sizeof record);
        // The sender's handle means nothing here, so it is replaced by a local block, or 0.
        if (carriesBlock(record)) mfxdata::setBlockHandle(record, readBlock(r, allocator.get()));
        if (m->records) m->records->add(&record);
    }
    return true;
}

void encode(PayloadWriter& w, const FilterEventsRequest& m) {
    w.i32(m.first);
    w.i32(m.last);
    // The two range fields precede the batch.
    encode(w, RecordsMessage{m.records});
}

bool decode(PayloadReader& r, FilterEventsRequest* m) {
    m->first = r.i32();
    m->last = r.i32();
    RecordsMessage records{m->records};
    return r.ok() && decode(r, &records);
}

void encode(PayloadWriter& w, const LiveEventsMessage& m) {
    const int32_t count = countOf(m.records);
    const size_t at = w.size();
    w.u32(0);
    uint32_t written = 0;
    for (int32_t i = 0; i < count && written < kMaxRecords; ++i) {
        MfxShortEvent record;
        if (m.records->get(i, &record) != S_OK) continue;
        w.bytes(&record, sizeof record);
        ++written;
    }
    w.patchU32(at, written);
}

bool decode(PayloadReader& r, LiveEventsMessage* m) {
    const uint32_t count = r.u32();
    if (!r.ok() || count > kMaxRecords) return false;
    const uint8_t* raw = r.view(size_t(count) * sizeof(MfxShortEvent));
    // Nothing may follow the records. They are added only when a list is given.
    if (!raw || !r.done()) return false;
    for (uint32_t i = 0; i < count && m->records; ++i) {
        MfxShortEvent record;
        std::memcpy(&record, raw + size_t(i) * sizeof record, sizeof record);
        m->records->add(&record);
    }
    return true;
}

void encode(PayloadWriter& w, const StateBytes& m) { w.bytes(m.data, m.size); }

bool decode(PayloadReader& r, StateBytes* m) {
    // All remaining bytes are state. data points into the message, so it stays valid only while
    // the message does.
    const size_t size = r.left();
    if (size > kMaxMessageBytes) return false;
    m->data = r.view(size);
    m->size = uint32_t(size);
    return r.ok();
}

void encode(PayloadWriter& w, const SentEvent& m) {
    w.bytes(&m.record, sizeof m.record);
    if (carriesBlock(m.record)) writeBlock(w, m.record, m.allocator);
}

bool decode(PayloadReader& r, SentEvent* m) {
    if (!r.bytes(&m->record, sizeof m->record)) return false;
    if (!carriesBlock(m->record)) return r.done();
    // The block is checked on a copy, so a cut-short payload makes no block before readBlock reads
    // it for real.
    PayloadReader check = r;
    if (!skipBlock(check) || !check.done()) return false;
    mfxdata::setBlockHandle(m->record, readBlock(r, m->allocator));
    return true;
}

}  // namespace ipc
