// CreateStreamOnHGlobal: a COM IStream over a growable block of memory that goes with the
// stream's last reference. Every method is traced and can be made to fail for tests.
#include "ole/memory_stream.h"

#include "support/core.h"
#include "support/fork.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

extern "C" {
const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISequentialStream = {
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID IID_IStream = {
    0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace vt {
namespace {

// A memory stream holds at most 4 GiB, the most a 32-bit count can describe.
constexpr uint64_t kMaxStreamBytes = uint64_t(1) << 32;
constexpr size_t kMinCapacity = 256;
constexpr DWORD kStgmReadWrite = 2;
// CopyTo moves data in writes of at most this many bytes.
constexpr uint64_t kCopyChunk = uint64_t(1) << 30;

bool same_iid(const IID &a, const IID &b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

class MemoryStream;

// The streams this library made, so that a stream is recognised without being dereferenced.
ForkSafeMutex g_streams_mutex;
std::unordered_set<const IStream *> g_streams;

class MemoryStream final : public IStream {
public:
    MemoryStream() = default;
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) override {
        if (auto fault = enter_call("IStream::QueryInterface")) {
            if (ppvObject) *ppvObject = nullptr;
            return *fault;
        }
        if (!ppvObject) return E_POINTER;
        if (same_iid(riid, IID_IUnknown) || same_iid(riid, IID_ISequentialStream) ||
            same_iid(riid, IID_IStream)) {
            refs_.fetch_add(1, std::memory_order_relaxed);
            *ppvObject = static_cast<IStream *>(this);
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }

    // Reference counts cannot fail; their calls are traced only.
    ULONG STDMETHODCALLTYPE AddRef() override {
        enter_call("IStream::AddRef");
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    ULONG STDMETHODCALLTYPE Release() override {
        enter_call("IStream::Release");
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            {
                std::lock_guard<std::mutex> lock(g_streams_mutex);
                g_streams.erase(this);
            }
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (auto fault = enter_call("IStream::Read")) return *fault;
        if (cb == 0) return S_OK;
        if (!pv) return STG_E_INVALIDPOINTER;
        const uint64_t avail = pos_ < size_ ? size_ - pos_ : 0;
        const ULONG n = static_cast<ULONG>(std::min<uint64_t>(cb, avail));
        if (n) std::memcpy(pv, data_ + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void *pv, ULONG cb, ULONG *pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (auto fault = enter_call("IStream::Write")) return *fault;
        if (cb == 0) return S_OK;
        // Nothing is stored from a null pointer, whatever the count.
        if (!pv) return STG_E_INVALIDPOINTER;
        if (pos_ > kMaxStreamBytes || cb > kMaxStreamBytes - pos_) return STG_E_MEDIUMFULL;
        const uint64_t end = pos_ + cb;
        if (!make_room(end)) return STG_E_MEDIUMFULL;
        if (pos_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(pos_ - size_));
        std::memcpy(data_ + pos_, pv, cb);
        size_ = std::max<uint64_t>(size_, end);
        pos_ = end;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                   ULARGE_INTEGER *plibNewPosition) override {
        if (auto fault = enter_call("IStream::Seek")) return *fault;
        uint64_t base = 0;
        switch (dwOrigin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = pos_; break;
        case STREAM_SEEK_END: base = size_; break;
        default: return STG_E_INVALIDFUNCTION;
        }
        const int64_t move = dlibMove.QuadPart;
        uint64_t target = 0;
        if (move < 0) {
            const uint64_t back = uint64_t(-(move + 1)) + 1;  // no overflow at INT64_MIN
            if (back > base) return STG_E_INVALIDFUNCTION;
            target = base - back;
        } else {
            if (uint64_t(move) > uint64_t(INT64_MAX) - base) return STG_E_INVALIDFUNCTION;
            target = base + uint64_t(move);
        }
        pos_ = target;
        if (plibNewPosition) plibNewPosition->QuadPart = target;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
        if (auto fault = enter_call("IStream::SetSize")) return *fault;
        const uint64_t n = libNewSize.QuadPart;
        if (n > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        if (n == size_) return S_OK;
        if (!make_room(n)) return STG_E_MEDIUMFULL;
        if (n > size_) std::memset(data_ + size_, 0, static_cast<size_t>(n - size_));
        size_ = n;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream *pstm, ULARGE_INTEGER cb, ULARGE_INTEGER *pcbRead,
                                     ULARGE_INTEGER *pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (auto fault = enter_call("IStream::CopyTo")) return *fault;
        if (!pstm) return STG_E_INVALIDPOINTER;
        const uint64_t avail = pos_ < size_ ? size_ - pos_ : 0;
        const uint64_t total = std::min<uint64_t>(cb.QuadPart, avail);
        uint64_t read = 0, written = 0;
        HRESULT hr = S_OK;
        while (read < total) {
            const ULONG n = static_cast<ULONG>(std::min(total - read, kCopyChunk));
            const uint8_t *src = data_ + pos_;
            std::vector<uint8_t> own;
            if (pstm == static_cast<IStream *>(this)) {
                // Writing into this very stream may move its memory: copy the bytes out first.
                try {
                    own.assign(src, src + n);
                } catch (...) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                src = own.data();
            }
            pos_ += n;
            read += n;
            ULONG done = 0;
            hr = pstm->Write(src, n, &done);
            written += done;
            if (FAILED(hr)) break;
        }
        if (pcbRead) pcbRead->QuadPart = read;
        if (pcbWritten) pcbWritten->QuadPart = written;
        return hr;
    }

    // Memory streams are not transacted: committing and reverting change nothing.
    HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) override {
        (void)grfCommitFlags;
        if (auto fault = enter_call("IStream::Commit")) return *fault;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Revert() override {
        if (auto fault = enter_call("IStream::Revert")) return *fault;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                         DWORD dwLockType) override {
        (void)libOffset, (void)cb, (void)dwLockType;
        if (auto fault = enter_call("IStream::LockRegion")) return *fault;
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                           DWORD dwLockType) override {
        (void)libOffset, (void)cb, (void)dwLockType;
        if (auto fault = enter_call("IStream::UnlockRegion")) return *fault;
        return STG_E_INVALIDFUNCTION;
    }

    // A memory stream has no name, so none is ever allocated into the record.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *pstatstg, DWORD grfStatFlag) override {
        if (auto fault = enter_call("IStream::Stat")) return *fault;
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        if (grfStatFlag != STATFLAG_DEFAULT && grfStatFlag != STATFLAG_NONAME)
            return STG_E_INVALIDFLAG;
        std::memset(pstatstg, 0, sizeof(*pstatstg));
        pstatstg->pwcsName = nullptr;
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = size_;
        pstatstg->grfMode = kStgmReadWrite;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IStream **ppstm) override {
        if (ppstm) *ppstm = nullptr;
        if (auto fault = enter_call("IStream::Clone")) return *fault;
        return E_NOTIMPL;
    }

    // From now on the current memory is never changed or freed before the stream goes.
    ByteView pin() {
        if (size_ > 0) pinned_ = true;
        return ByteView{data_, static_cast<size_t>(size_)};
    }

private:
    // Images that viewed the memory hold references, so none is left when this runs.
    ~MemoryStream() { std::free(data_); }

    // Room for `needed` bytes, growing by half again at least so that appends stay linear;
    // pinned memory is left in place and the stream moves to a copy.
    bool make_room(uint64_t needed) {
        if (needed > kMaxStreamBytes) return false;
        if (!pinned_ && needed <= capacity_) return true;
        // A copy of pinned memory takes all the stream holds, however little is needed.
        uint64_t want = std::max(needed, size_);
        if (want > capacity_) {
            const uint64_t grown = capacity_ + capacity_ / 2;
            want = std::min<uint64_t>(std::max<uint64_t>({want, grown, kMinCapacity}),
                                      kMaxStreamBytes);
        }
        if (want > SIZE_MAX) return false;
        if (pinned_) {
            auto *fresh = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(want)));
            if (!fresh) return false;
            try {
                retired_.emplace_back(data_);
            } catch (...) {
                std::free(fresh);
                return false;
            }
            if (size_) std::memcpy(fresh, data_, static_cast<size_t>(size_));
            data_ = fresh;
            pinned_ = false;
        } else {
            auto *grown = static_cast<uint8_t *>(std::realloc(data_, static_cast<size_t>(want)));
            if (!grown) return false;
            data_ = grown;
        }
        capacity_ = want;
        return true;
    }

    std::atomic<ULONG> refs_{1};
    uint8_t *data_ = nullptr;  // owned, unless pinned: then retired_ takes it at the next change
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
    uint64_t pos_ = 0;
    bool pinned_ = false;
    std::vector<OwnedBytes> retired_;  // memory that loaded images still view
    LiveObject<vt_live_streams> live_;
};

}  // namespace

bool view_stream_bytes(IStream *stream, ByteView &out) {
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        if (!stream || g_streams.count(stream) == 0) return false;
    }
    out = static_cast<MemoryStream *>(stream)->pin();
    return true;
}

}  // namespace vt

using namespace vt;

// Only new memory is supported (hGlobal NULL); the memory always goes with the last release,
// since nothing here can hand it out afterwards.
VT_API HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease,
                                            IStream **ppstm) {
    (void)fDeleteOnRelease;
    if (ppstm) *ppstm = nullptr;
    if (auto fault = enter_call("CreateStreamOnHGlobal")) return *fault;
    if (!ppstm || hGlobal) return E_INVALIDARG;
    auto *stream = new (std::nothrow) MemoryStream;
    if (!stream) return E_OUTOFMEMORY;
    try {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        g_streams.insert(stream);
    } catch (...) {
        stream->Release();
        return E_OUTOFMEMORY;
    }
    *ppstm = stream;
    return S_OK;
}
