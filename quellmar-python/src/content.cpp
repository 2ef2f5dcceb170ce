// SPDX-License-Identifier: MIT
#include "content.hpp"

#include "failure.hpp"
#include "keys.hpp"
#include "quellmar/content/mount.hpp"
#include "quellmar/content/provenance.hpp"
#include "quellmar/content/resource_key_text.hpp"
#include "quellmar/dat/entry_reader.hpp"
#include "quellmar/platform/path_display.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <vector>

namespace quellmar::python {
namespace py = pybind11;

// Mounts a path of archives and gives Python a Content object over it, with keys, data, files,
// provenance and column listings. A call takes a shared reference to the mount state, gets the
// table of served keys that is built on first need, finds the key's row and reads that entry from
// the archive the row names. Results hold shared references to the state or the table, so they
// outlast the closing of the Content they came from. Slow work runs with the interpreter's lock
// released; Python objects are made or dropped with it held. Failures leave as Failure exceptions
// carrying a kind and a message.
std::shared_ptr<const content::ServedKeyTable> MountState::table() {
    // Once the flag reads true, table_ is no longer written here, so it can be copied without the
    // mutex. The acquire load pairs with the release store below, which makes the finished table
    // visible to a thread that sees the flag.
    if (table_built_.load(std::memory_order_acquire))
        return table_;
    // Callers that arrive during the build wait here, then find table_ set and skip building. A
    // failed build leaves table_ null and the flag false, so the next call tries again.
    std::lock_guard lock(table_mutex_);
    if (!table_) {
        auto built = content::build_served_key_table(mounted_.archives);
        if (!built)
            throw Failure{Failure::Kind::no_memory, chain_text(built.error())};
        table_ = std::make_shared<const content::ServedKeyTable>(std::move(*built));
        // Stored after table_ is assigned; the other order would let a thread on the fast path
        // copy the pointer while it is being written.
        table_built_.store(true, std::memory_order_release);
    }
    return table_;
}

// The index counts from 0 and is not checked here, so it must come from this same mount, such as
// from its table or a loop over its archives.
std::string MountState::archive_display(std::size_t archive) const {
    return platform::display_path(mounted_.archives[archive].path);
}

namespace {

// ----- plain facts ------------------------------------------------------------------------

struct ArchiveInfo {
    std::string name;
    std::string path;
    std::size_t position = 0; // from 1, as qra shows it
    // A Python object inside a plain struct, so an ArchiveInfo must be made, copied and destroyed
    // with the interpreter's lock held.
    py::tuple namespaces;
    // Taken from the archive's header and not counted, so it shows what the header claims even
    // where the index cannot be read to its end.
    std::uint32_t entry_count = 0;
    std::uint64_t file_size = 0;
};

// Filled by which() while the interpreter's lock is released, so its fields must stay free of
// Python objects. The winner is a copy of one element of copies, not a reference into it.
struct ProvenanceFacts {
    Key key;
    std::optional<CopyFacts> winner;
    std::vector<CopyFacts> copies;
};

std::string key_text(const content::OwnedResourceKey& key) {
    return content::format_resource_key(key.namespace_, key.file_id);
}

// ----- the content ------------------------------------------------------------------------

class Content {
public:
    // The name is read through state_, not through the parameter, which has been moved from by
    // then. This relies on state_ being declared before mounted_from_, since members are
    // initialised in declaration order. The state must not be null.
    Content(std::shared_ptr<MountState> state, py::list archives)
        : state_(std::move(state)), mounted_from_(state_->mounted().mounted_from),
          archives_(std::move(archives)) {}

    // Hands out a shared reference taken under the mutex. A call that holds it keeps its archives
    // open to its end, even when another thread closes the Content meanwhile; a call that starts
    // after the close gets the closed failure.
    [[nodiscard]] std::shared_ptr<MountState> live() const {
        std::lock_guard lock(mutex_);
        if (!state_)
            throw Failure{Failure::Kind::closed,
                          fmt::format("the content mounted from {} is closed", mounted_from_)};
        return state_;
    }
    // Takes the state out under the mutex but drops it after the mutex is free, so live() and
    // closed() in other threads do not wait while archives close. A second close moves out a null
    // pointer and does nothing.
    void close() {
        std::shared_ptr<MountState> closed;
        {
            std::lock_guard lock(mutex_);
            closed = std::move(state_);
        }
        py::gil_scoped_release unlocked;
        // The explicit reset matters: closed is declared before unlocked, so leaving it to its
        // destructor would drop the state after the interpreter's lock had been taken back. The
        // archives go here only if no stream or running call still shares the state.
        closed.reset();
    }
    [[nodiscard]] bool closed() const {
        std::lock_guard lock(mutex_);
        return !state_;
    }
    [[nodiscard]] const std::string& mounted_from() const { return mounted_from_; }
    [[nodiscard]] const py::list& archives() const { return archives_; }

private:
    // Guards state_ alone. The other two members are set in the constructor and not changed
    // afterwards, so their accessors take no lock and still answer once the Content is closed.
    mutable std::mutex mutex_;
    // Null means closed; there is no separate flag. It must stay declared before mounted_from_,
    // whose initialiser reads it.
    std::shared_ptr<MountState> state_;
    std::string mounted_from_;
    // Holds ready-made Archive objects, so the list can be read after closing without touching the
    // mount. As a Python object it needs the interpreter's lock when the Content is destroyed.
    py::list archives_;
};

// Must be called with the interpreter's lock held. A built table is returned at once without
// giving that lock up, which keeps small lookups cheap.
std::shared_ptr<const content::ServedKeyTable> table_of(MountState& state) {
    if (auto built = state.built_table())
        return built;
    // The first call may build the table, and others may wait on the mutex for it. Doing either
    // with the interpreter's lock held would stop the remaining Python threads as well.
    py::gil_scoped_release unlocked;
    return state.table();
}

// A table whose listing left entries out, for the calls that hand out the whole listing.
void check_complete(const MountState& state, const content::ServedKeyTable& table) {
    // Warnings of other kinds are passed over, since this one alone says that rows are missing.
    // The first such warning is thrown, so further damaged archives go unnamed. Lookups of a
    // single key skip this check and work with the rows the table has.
    for (const content::ServedKeysWarning& warning : table.warnings())
        if (warning.kind == content::ServedKeysWarning::Kind::index_read_failed) {
            std::string message = fmt::format(
                "failed to read the index of {} in namespace {}; its entries from there on "
                "are left out",
                state.archive_display(warning.archive), warning.namespace_.as_str());
            // The cause is added only when the warning carries one; without it the message ends
            // after naming the archive and namespace.
            if (warning.error)
                message += ": " + warning.error->text();
            throw Failure{Failure::Kind::damaged, std::move(message)};
        }
}

// The row found here is the common index into the table's columns: archives()[row],
// index_positions()[row] and entry(row) describe the same served copy. An empty result means the
// table has no row for the key.
std::optional<std::size_t> served_row(const content::ServedKeyTable& table,
                                      const content::OwnedResourceKey& key) {
    return table.find(key.key());
}

// Builds the failure without throwing it, so callers write the throw themselves and the compiler
// sees that the code after a missing row is not reached.
Failure not_served(const MountState& state, const content::OwnedResourceKey& key) {
    return {Failure::Kind::not_served, fmt::format("no archive mounted from {} serves {}",
                                                   state.mounted().mounted_from, key_text(key))};
}

// The least data whose read() releases the interpreter's lock.
constexpr std::uint32_t kReleaseLockFrom = std::uint32_t{64} << 10;

// The reader of each thread that reads.
dat::EntryReader& thread_reader() {
    thread_local dat::EntryReader reader;
    return reader;
}

// Where read() keeps data of one window on each thread until it makes the bytes object.
std::vector<std::uint8_t>* whole_buffer() {
    thread_local std::vector<std::uint8_t> buffer;
    return &buffer;
}

// Reads the data of `entry` into `out` when it fits in one window of the reader; false, with
// nothing read, when it does not. The lock must not be held.
template <typename What>
bool read_small(const MountState& state, std::size_t archive, const dat::QraEntry& entry,
                std::vector<std::uint8_t>& out, const What& what) {
    // The length that read() will hand out: the decompressed size for a compressed entry, the
    // stored size for a plain one. EntryStream::size() makes the same choice, and the two must
    // agree.
    const std::uint64_t size = entry.compressed() ? entry.size : entry.comp_size;
    if (size > dat::EntryReader::kWindow)
        return false;
    // The reader belongs to the thread and is reused from one call to the next, so two reads on
    // one thread must not overlap. Threads reading at once have a reader each and need no mutex.
    dat::EntryReader& reader = thread_reader();
    reader.start(*state.mounted().archives[archive].reader, entry);
    // Ends the reader's work on this entry before the failure is built. The message comes from
    // calling what(), so the many reads that succeed spend nothing on formatting it.
    const auto failed = [&](const dat::DatError& error) {
        reader.finish();
        return dat_failure(error, what(), state.mounted().archives[archive].path);
    };
    // Clearing keeps the vector's capacity, so a buffer reused by a thread soon stops allocating.
    // It also removes the data of the previous read, to which the pieces would otherwise be
    // appended.
    out.clear();
    for (;;) {
        auto piece = reader.next();
        if (!piece)
            throw failed(piece.error());
        // An empty piece marks the end of the data. An entry without data ends here on the first
        // round and leaves out empty, which still counts as read.
        if (piece->empty())
            return true;
        out.insert(out.end(), piece->begin(), piece->end());
    }
}

// Frees a bytes object made without the interpreter's lock held, unless it was handed on.
class HeldBytes {
public:
    // May run while an exception unwinds through code that has released the interpreter's lock, so
    // it takes the lock before touching the reference count. After release(), or when make()
    // failed, there is nothing to free.
    ~HeldBytes() {
        if (bytes_ != nullptr) {
            py::gil_scoped_acquire locked;
            Py_DECREF(bytes_);
        }
    }
    // Passing a null source makes Python allocate the bytes without filling them. The caller must
    // write the full length before handing the object on, and must call this once per holder, as a
    // second call would lose the first object.
    void make(std::size_t size) {
        py::gil_scoped_acquire locked;
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (bytes_ == nullptr) {
            // Python has set a MemoryError of its own. It is cleared because the failure travels
            // as a C++ exception, and a pending Python error would confuse whatever call into the
            // interpreter came next.
            PyErr_Clear();
            throw Failure{Failure::Kind::no_memory,
                          fmt::format("no memory for {} bytes of data", size)};
        }
    }
    // Computes an address inside the object and changes no Python state, so it can be used without
    // the interpreter's lock. It needs a successful make() first.
    [[nodiscard]] std::uint8_t* data() {
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_));
    }
    // Passes the one reference to the caller and leaves null behind, so the destructor does not
    // drop it a second time.
    [[nodiscard]] PyObject* release() { return std::exchange(bytes_, nullptr); }

private:
    PyObject* bytes_ = nullptr;
};

// The data of `entry` of `archive` into a new bytes object; the lock must not be held.
PyObject* read_data(const MountState& state, std::size_t archive, const dat::QraEntry& entry,
                    const std::string& what) {
    dat::EntryReader& reader = thread_reader();
    reader.start(*state.mounted().archives[archive].reader, entry);
    const auto failed = [&](const dat::DatError& error) {
        reader.finish();
        return dat_failure(error, what, state.mounted().archives[archive].path);
    };
    // The first piece is fetched before the bytes object exists, so an entry that fails right away
    // costs no large allocation and no trip through the interpreter's lock.
    auto piece = reader.next();
    if (!piece)
        throw failed(piece.error());
    HeldBytes bytes;
    const std::uint64_t size = reader.size();
    // Takes the interpreter's lock briefly to allocate; the copying below then runs without it,
    // straight into the final object and with no second buffer of the same length.
    bytes.make(static_cast<std::size_t>(size));
    std::uint64_t at = 0;
    while (!piece->empty()) {
        // Because at stays no greater than size, the subtraction cannot wrap. With size 100 and 90
        // bytes copied, a piece of 20 is more than the 10 left and is refused before memcpy could
        // write past the object.
        if (piece->size() > size - at) // the reader stops data that outgrows the entry
            throw Failure{Failure::Kind::damaged, what + ": the data outgrows its entry"};
        std::memcpy(bytes.data() + at, piece->data(), piece->size());
        at += piece->size();
        piece = reader.next();
        if (!piece)
            throw failed(piece.error());
    }
    // Data that ends early would leave the tail of the bytes object unset, so it is refused too.
    // With a size of 100 and pieces adding up to 80, the message says 80 bytes, not 100.
    if (at != size)
        throw Failure{Failure::Kind::damaged,
                      fmt::format("{}: the data holds {} bytes, not {}", what, at, size)};
    return bytes.release();
}

// ----- a file over one entry --------------------------------------------------------------

class EntryStream {
public:
    EntryStream(std::shared_ptr<MountState> state, std::size_t archive, dat::QraEntry entry,
                std::string what)
        : state_(std::move(state)), archive_(archive), entry_(entry), what_(std::move(what)) {}

    // Takes no mutex and does not check for closing: the entry is a copy that stays unchanged from
    // construction on, so the length can still be asked of a closed stream.
    [[nodiscard]] std::uint64_t size() const {
        return entry_.compressed() ? entry_.size : entry_.comp_size;
    }

    // Fills the buffer from position_ on, moving the forward-only reader there first. The result
    // is the number of bytes, less than asked when the data ends early and 0 at or past the end. A
    // failure leaves position_ where it was.
    std::size_t readinto(const py::buffer& buffer) {
        // Asks for a writable view and fails on a read-only object. The view is declared before
        // the lock is released, so it is given back after the lock has been retaken, as Python
        // requires.
        py::buffer_info info = buffer.request(true);
        // A single dimension whose step equals the item size has no gaps, which lets the copy
        // below treat the memory as one run of bytes.
        if (info.ndim != 1 || info.strides[0] != info.itemsize)
            throw Failure{Failure::Kind::type, "readinto takes a contiguous writable buffer"};
        auto* out = static_cast<std::uint8_t*>(info.ptr);
        // Counts bytes, not items: an array of 10 items of 4 bytes asks for 40.
        const std::size_t wanted = static_cast<std::size_t>(info.size * info.itemsize);
        // Released before waiting for mutex_, and retaken after mutex_ is freed, because locals
        // are destroyed in reverse order. A thread in seek or tell may hold the interpreter's lock
        // while it waits for mutex_, so waiting the other way round could deadlock the two.
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        check_open();
        // The current piece covers the offsets from handed_ minus its length up to handed_. With
        // handed_ 300 and a piece of 100, position 250 sets taken_ to 50, position 150 starts over
        // from the beginning, and position 450 is reached by the loop below.
        if (!started_ || position_ < handed_ - piece_.size())
            restart();
        else if (position_ <= handed_) // inside the current piece
            taken_ = static_cast<std::size_t>(position_ - (handed_ - piece_.size()));
        // Forward to the position by reading.
        while (handed_ - (piece_.size() - taken_) < position_) {
            // The data ended before the wanted position, which happens after a seek past the end.
            // That counts as end of file, not as an error.
            if (taken_ == piece_.size() && !next_piece())
                return 0;
            // The offset of the next unread byte. With handed_ 300, a piece of 100 and taken_ 50,
            // it is 250; for position 450 the 50 bytes left are skipped, then the next piece
            // whole, then 50 bytes of the one after.
            const std::uint64_t here = handed_ - (piece_.size() - taken_);
            taken_ += static_cast<std::size_t>(
                std::min<std::uint64_t>(position_ - here, piece_.size() - taken_));
        }
        std::size_t given = 0;
        while (given < wanted) {
            // A new piece is fetched only when the current one is used up, so the rest of a piece
            // serves the next call. At the end of the data the loop stops with what was copied so
            // far.
            if (taken_ == piece_.size() && !next_piece())
                break;
            const std::size_t n = std::min(wanted - given, piece_.size() - taken_);
            std::memcpy(out + given, piece_.data() + taken_, n);
            taken_ += n;
            given += n;
        }
        // Moved after the copying has succeeded. If a piece fails to decode, the exception skips
        // this line and the position still names the start of the failed read.
        position_ += given;
        return given;
    }

    // Changes position_ alone; the reader stays where it is until the next readinto. Several seeks
    // in a row therefore cost no decoding, and the work of going back or forward falls on the read
    // that follows.
    std::uint64_t seek(std::int64_t offset, int whence) {
        std::lock_guard lock(mutex_);
        check_open();
        std::int64_t base = 0;
        if (whence == 1)
            base = static_cast<std::int64_t>(position_);
        else if (whence == 2)
            base = static_cast<std::int64_t>(size());
        else if (whence != 0)
            throw Failure{Failure::Kind::value,
                          fmt::format("invalid whence ({}, should be 0, 1 or 2)", whence)};
        // The base is not negative here, so its negation can be represented. With a size of 100
        // and whence 2, an offset of -100 gives position 0, while -101 is refused with position -1
        // in the message.
        if (offset < -base)
            throw Failure{Failure::Kind::value,
                          fmt::format("negative seek position {}", base + offset)};
        // Positions past the end are accepted, as for ordinary files; a read from there returns 0
        // bytes.
        position_ = static_cast<std::uint64_t>(base + offset);
        return position_;
    }

    [[nodiscard]] std::uint64_t tell() {
        std::lock_guard lock(mutex_);
        check_open();
        return position_;
    }

    // Waits for a running readinto, since both take mutex_. Repeated calls return early, so
    // finish() runs once here.
    void close() {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        // The reader was started on an archive that the state owns, so it is finished before the
        // reference to the state goes. Reversed, dropping the last reference could destroy that
        // archive under the reader.
        reader_.finish();
        state_.reset();
    }

private:
    // Callers must hold mutex_, and must call this before using state_, which is null once the
    // stream is closed.
    void check_open() const {
        if (closed_)
            throw Failure{Failure::Kind::closed, "I/O operation on closed file"};
    }
    // Begins the entry again from its first byte, for the first read and for going back. The
    // counters are cleared together so that the unread offset computes to 0; position_ is kept,
    // since it is the goal to move to.
    void restart() {
        reader_.start(*state_->mounted().archives[archive_].reader, entry_);
        started_ = true;
        piece_ = {};
        taken_ = 0;
        handed_ = 0;
    }
    // The next piece; false at the end of the data.
    bool next_piece() {
        auto piece = reader_.next();
        if (!piece)
            throw dat_failure(piece.error(), what_, state_->mounted().archives[archive_].path);
        // Replaces the view of the previous piece, so the callers fetch only after taken_ has
        // reached its end. At the end of the data the piece is empty and handed_ stays as it was.
        // A later seek from 1000 back to 990 therefore counts as before the piece and restarts.
        piece_ = *piece;
        taken_ = 0;
        handed_ += piece_.size();
        return !piece_.empty();
    }

    // Shared with the Content, so the archives stay open for this stream after the Content is
    // closed, until the stream itself is closed or destroyed.
    std::shared_ptr<MountState> state_;
    std::size_t archive_;
    dat::QraEntry entry_;
    std::string what_;
    // Guards the reader and the position together, so threads sharing one stream take turns, and
    // each read goes on from where the one before it stopped.
    std::mutex mutex_;
    dat::EntryReader reader_;
    bool started_ = false;
    bool closed_ = false;
    // A view that owns nothing. It is left in place by close(), and check_open() keeps it from
    // being read after that.
    std::span<const std::uint8_t> piece_;
    // Bytes of the current piece already given out or skipped; it stays between 0 and the length
    // of piece_.
    std::size_t taken_ = 0;
    std::uint64_t handed_ = 0; // bytes of every piece so far, the current one's included
    // Where the user wants to read next. It may differ from the reader's own place after a seek,
    // and readinto brings the two together.
    std::uint64_t position_ = 0;
};

// ----- listing ----------------------------------------------------------------------------

// One column of a listing, with the buffer protocol; it keeps its table alive.
struct Column {
    // Typed as void because the memory may belong to the table or to the vector of namespace
    // codes; it is held solely to keep data valid.
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
    std::size_t count = 0;
    std::size_t itemsize = 0;
    std::string format;
};

// Wraps a span without copying it. For an empty span it points at a static element, so that the
// buffer has a non-null address even with a count of 0.
template <typename T>
Column column_of(const std::shared_ptr<const void>& owner, std::span<const T> values,
                 const char* format) {
    static const T empty{};
    return {owner, values.empty() ? &empty : values.data(), values.size(), sizeof(T), format};
}

// Bundles the table with two things made for Python: a code per row, because the table keeps
// namespaces as runs of rows, and the labels those codes point to. The tuple needs the
// interpreter's lock when a Listing is destroyed.
struct Listing {
    std::shared_ptr<const content::ServedKeyTable> table;
    std::shared_ptr<const std::vector<std::uint16_t>> codes;
    py::tuple namespaces;
};

// Walks the table by row number and shares ownership of it, without holding the mount state. It
// takes no lock of its own and relies on being called with the interpreter's lock held, which
// next() does not give up.
class KeyIterator {
public:
    explicit KeyIterator(std::shared_ptr<const content::ServedKeyTable> table)
        : table_(std::move(table)) {}
    Key next() {
        // The row is not advanced at the end, so calling again after StopIteration raises
        // StopIteration again, as Python expects of iterators.
        if (row_ >= table_->size())
            throw py::stop_iteration();
        const dat::ResourceKey key = table_->key(row_++);
        // The label is copied into the Key, which therefore does not depend on the table once it
        // has been handed out.
        return Key{std::string(key.namespace_), key.file_id};
    }

private:
    std::shared_ptr<const content::ServedKeyTable> table_;
    std::size_t row_ = 0;
};

// ----- mounting ---------------------------------------------------------------------------

std::unique_ptr<Content> mount(py::handle path_value);

// The errno of a path that cannot be reached, as mount finds archives (with ".qra" added too).
std::optional<int> unreachable(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
        return std::nullopt;
    // Saved at once because the second stat overwrites errno. If both fail, the error reported is
    // that of the path as given, not of the name with the extension added.
    const int first = errno;
    if (::stat((path + ".qra").c_str(), &status) == 0)
        return std::nullopt;
    return first;
}

// Why a path that mount refused could not be mounted, for a path of one archive.
std::optional<Failure> archive_failure(const std::string& path, const std::string& message) {
    // The order is that of the lookup: the name as given, then with the extension. For a directory
    // this list is thrown away and filled from its contents.
    std::vector<std::string> candidates{path, path + ".qra"};
    // Errors while looking into the directory leave the candidate list short or empty instead of
    // throwing, as this function only refines a failure that is already known.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        // A folder none of whose archives could be mounted: why the first could not.
        candidates.clear();
        for (const auto& item : std::filesystem::directory_iterator(path, ignored))
            if (item.path().extension() == ".qra")
                candidates.push_back(item.path().string());
        // The order in which a directory yields its files is unspecified; sorting makes the
        // reported archive the same from run to run.
        std::sort(candidates.begin(), candidates.end());
    }
    for (const std::string& candidate : candidates) {
        struct stat status {};
        // Missing names and things that are not regular files are passed over. The first regular
        // file decides the result, and later candidates are not opened.
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        auto reader = dat::QraReader::open(candidate);
        // The archive opens, so it does not explain the refusal, and the caller falls back to its
        // general error.
        if (reader)
            return std::nullopt;
        // Used for the kind and details that dat_failure derives from the error. The text it
        // builds is replaced on the next line by the message of the mount itself, so the "x" is
        // not shown.
        Failure failure = dat_failure(reader.error(), "x", candidate);
        failure.message = message;
        return failure;
    }
    return std::nullopt;
}

// Converts the path with the interpreter's lock held, mounts without it, then takes it again to
// build the Archive objects. The key table is not built here but by the first call that needs it,
// so mounting alone does not pay for it.
std::unique_ptr<Content> mount(py::handle path_value) {
    const std::string path = path_argument(path_value);
    // Declared outside the block so that it survives into the part that runs with the
    // interpreter's lock held.
    std::shared_ptr<MountState> state;
    {
        py::gil_scoped_release unlocked;
        auto mounted = content::mount(path, {.require_archives = true});
        if (!mounted) {
            const std::string message = chain_text(mounted.error());
            // The causes are tried from the most specific: a path that cannot be reached becomes
            // an OS error with its errno, a damaged archive keeps the kind of its own error, and
            // the rest is a plain error. The mount's message is the same in the three cases.
            if (auto code = unreachable(path))
                throw Failure{Failure::Kind::os, message, *code, path};
            if (auto failure = archive_failure(path, message))
                throw *failure;
            throw Failure{Failure::Kind::error, message};
        }
        state = std::make_shared<MountState>(std::move(*mounted), path);
    }
    py::list archives;
    // An index loop, because the archive's number is needed twice: from 0 to look up its display
    // path, and plus 1 as the position shown to users.
    for (std::size_t a = 0; a < state->mounted().archives.size(); ++a) {
        const content::MountedArchive& archive = state->mounted().archives[a];
        py::list labels;
        for (const dat::NamespaceSpan& span : archive.reader->namespace_spans())
            labels.append(py::str(std::string(span.namespace_.as_str())));
        archives.append(ArchiveInfo{std::string(archive.name()), state->archive_display(a), a + 1,
                                    py::tuple(labels), archive.reader->header().entry_count,
                                    archive.reader->file_len()});
    }
    return std::make_unique<Content>(std::move(state), std::move(archives));
}

// ----- registration -----------------------------------------------------------------------

template <typename Class> void place_fields(Class& cls) {
    // Shared by Entry and Copy, so both show the same fields under the same names. The class bound
    // must have place, index_position and entry members.
    cls.def_property_readonly(
           "position", [](const typename Class::type& v) { return v.place.position; },
           "The archive's position in mount order, from 1, as qra shows it.")
        .def_property_readonly(
            "archive", [](const typename Class::type& v) { return v.place.archive; },
            "The archive's path as mounted (display form).")
        .def_property_readonly(
            "archive_name", [](const typename Class::type& v) { return v.place.archive_name; },
            "The archive's file name, by which the mount order ranks it.")
        .def_property_readonly(
            "archive_path", [](const typename Class::type& v) { return v.place.archive_path; },
            "The archive's path as mounted (display form), as ``archive``.")
        .def_property_readonly(
            "index_position", [](const typename Class::type& v) { return v.index_position; },
            "The entry's position in its archive's index.")
        .def_property_readonly(
            "size", [](const typename Class::type& v) { return v.entry.size; },
            "The data's length once decompressed.")
        .def_property_readonly(
            "stored_size", [](const typename Class::type& v) { return v.entry.comp_size; },
            "The payload's length as stored.")
        .def_property_readonly(
            "flags", [](const typename Class::type& v) { return v.entry.flags; },
            "The entry's flags byte, every bit.")
        .def_property_readonly(
            "compressed", [](const typename Class::type& v) { return v.entry.compressed(); },
            "Whether the payload is stored compressed.")
        .def_property_readonly(
            "fallback", [](const typename Class::type& v) { return v.entry.fallback(); },
            "Whether the copy is marked fallback: used only when no archive holds an unmarked "
            "copy.")
        .def_property_readonly(
            "type_id", [](const typename Class::type& v) { return v.entry.type_id; },
            "The entry's type id, carried as stored.")
        .def_property_readonly(
            "storage_id", [](const typename Class::type& v) { return v.entry.storage_id; },
            "The entry's storage id, carried as stored.")
        .def_property_readonly(
            "offset", [](const typename Class::type& v) { return v.entry.offset; },
            "Where the payload lies in its archive.");
}

// Registers the types that calls on a Content return. They get no Python constructor, so instances
// come from C++ code alone and their members can be relied on to be set.
void register_classes(py::module_& m) {
    py::class_<ArchiveInfo>(m, "Archive", "One mounted archive.")
        .def_readonly("name", &ArchiveInfo::name, "The file name, e.g. ``content_0003.qra``.")
        .def_readonly("path", &ArchiveInfo::path, "The path as mounted (display form).")
        .def_readonly("position", &ArchiveInfo::position,
                      "The position in mount order, from 1; the first archive wins.")
        .def_readonly("namespaces", &ArchiveInfo::namespaces,
                      "The labels of the archive's namespaces, in index order.")
        .def_readonly("entry_count", &ArchiveInfo::entry_count,
                      "The number of entries that the header states.")
        .def_readonly("file_size", &ArchiveInfo::file_size, "The file's length in bytes.")
        .def("__repr__", [](const ArchiveInfo& a) {
            return fmt::format("<quellmar.Archive {} position {}>", a.path, a.position);
        });

    // The class object is kept in a variable so that place_fields can add the shared properties
    // between the ones defined here.
    py::class_<EntryFacts> entry(m, "Entry",
                                 "The served copy of a key: its archive and its index entry.");
    entry.def_readonly("key", &EntryFacts::key, "The key served.");
    place_fields(entry);
    entry.def("__repr__", [](const EntryFacts& e) {
        return fmt::format("<quellmar.Entry {} from {} ({} bytes)>",
                           content::format_resource_key(e.key.label, e.key.id),
                           e.place.archive_name, e.entry.size);
    });

    py::class_<CopyFacts> copy(m, "Copy",
                               "One copy of a key in the mounted archives, with what became of "
                               "it and why.");
    place_fields(copy);
    copy.def_readonly("content", &CopyFacts::content,
                      "From ``conflicts(compare=True)``: how the copy compares with the winner, "
                      "``\"identical\"``, ``\"differs\"`` or ``\"unreadable\"``; else None.")
        .def_readonly("differing_fields", &CopyFacts::differing_fields,
                      "From ``conflicts(compare=True)``, once a field besides the data differs "
                      "from the winner's: which, of ``data``, ``type_id``, ``storage_id`` and "
                      "``flags``; else empty.")
        .def_readonly("state", &CopyFacts::state,
                      "``\"wins\"``, ``\"shadowed\"``, ``\"unused fallback\"``, "
                      "``\"unreachable duplicate\"`` or ``\"unreachable\"``, as qra words it.")
        .def_readonly("reason", &CopyFacts::reason, "Why the copy has its state, as qra words it.")
        .def("__repr__", [](const CopyFacts& c) {
            return fmt::format("<quellmar.Copy in {} (position {}): {}>", c.place.archive_name,
                               c.place.position, c.state);
        });

    // The list of copies and the optional winner are converted on access: Python gets a new list
    // each time, so changing it does not alter the Provenance, and an empty winner shows as None.
    py::class_<ProvenanceFacts>(m, "Provenance",
                                "Where a key comes from: every copy in mount order and the "
                                "winner among them.")
        .def_readonly("key", &ProvenanceFacts::key, "The key asked for.")
        .def_property_readonly(
            "served", [](const ProvenanceFacts& p) { return p.winner.has_value(); },
            "Whether some archive serves the key.")
        .def_readonly("winner", &ProvenanceFacts::winner,
                      "The copy that the client reads, or None.")
        .def_readonly("copies", &ProvenanceFacts::copies,
                      "Every copy, by archive in mount order, then by index position.")
        .def("__repr__", [](const ProvenanceFacts& p) {
            return fmt::format("<quellmar.Provenance {}: {} copies>",
                               content::format_resource_key(p.key.label, p.key.id),
                               p.copies.size());
        });

    py::class_<Column>(m, "Column", py::buffer_protocol(),
                       R"(One column of a listing: a read-only array of unsigned integers.

It has the buffer protocol: ``memoryview(column)``, ``array``, NumPy and pyarrow take it
without a copy, and the listing's table stays alive while any of them holds it.)")
        .def_buffer([](const Column& c) {
            // The const is cast away because buffer_info takes a plain pointer; the final true
            // marks the buffer read-only, so consumers are not allowed to write to the shared
            // table. One dimension with a stride of one item describes a packed array.
            return py::buffer_info(const_cast<void*>(c.data), static_cast<py::ssize_t>(c.itemsize),
                                   c.format, 1, {static_cast<py::ssize_t>(c.count)},
                                   {static_cast<py::ssize_t>(c.itemsize)}, true);
        })
        .def("__len__", [](const Column& c) { return c.count; })
        .def(
            "__getitem__",
            [](const Column& c, py::ssize_t i) -> py::int_ {
                const auto n = static_cast<py::ssize_t>(c.count);
                // Negative rows count from the end, as in Python lists. With 5 values, -1 becomes
                // 4, while -6 becomes -1 and is refused below. The IndexError also ends a for loop
                // over a column, since the class defines no iterator.
                if (i < 0)
                    i += n;
                if (i < 0 || i >= n)
                    throw py::index_error("column index out of range");
                const auto at = static_cast<std::size_t>(i);
                // The width picks the type to read, matching the uint8, uint16, uint32 and uint64
                // columns made here. A column of another type with one of these widths would be
                // misread as unsigned.
                switch (c.itemsize) {
                case 1:
                    return py::int_(static_cast<const std::uint8_t*>(c.data)[at]);
                case 2:
                    return py::int_(static_cast<const std::uint16_t*>(c.data)[at]);
                case 4:
                    return py::int_(static_cast<const std::uint32_t*>(c.data)[at]);
                default:
                    return py::int_(static_cast<const std::uint64_t*>(c.data)[at]);
                }
            },
            py::arg("row"))
        .def_readonly("itemsize", &Column::itemsize, "Bytes per value.")
        .def_readonly("format", &Column::format, "The struct format of a value.")
        .def_property_readonly(
            "nbytes", [](const Column& c) { return c.count * c.itemsize; },
            "The column's length in bytes.");

    const auto column = [](const char* format, auto member) {
        // Captures by value because the getter lives on in the class long after this function has
        // returned.
        return [format, member](const Listing& l) {
            const auto values = ((*l.table).*member)();
            return column_of(std::static_pointer_cast<const void>(l.table), values, format);
        };
    };
    using T = content::ServedKeyTable;
    py::class_<Listing>(m, "Listing",
                        R"(Every served key of the content in listing order, as columns.

Row ``r`` is the key ``(namespaces[namespace_codes[r]], file_ids[r])``, served by the entry at
``index_positions[r]`` of ``content.archives[archives[r]]`` (positions from 0 here), whose
fields the other columns hold.)")
        .def("__len__", [](const Listing& l) { return l.table->size(); })
        .def_readonly("namespaces", &Listing::namespaces,
                      "The labels of the namespaces served, in listing order.")
        .def_property_readonly("file_ids", column("I", &T::file_ids), "The file ids (uint32).")
        .def_property_readonly("archives", column("I", &T::archives),
                               "The serving archive's position in mount order, from 0 (uint32).")
        .def_property_readonly("index_positions", column("I", &T::index_positions),
                               "The serving entry's index position (uint32).")
        .def_property_readonly("type_ids", column("I", &T::type_ids), "The type ids (uint32).")
        .def_property_readonly("offsets", column("Q", &T::offsets),
                               "The payloads' offsets (uint64).")
        .def_property_readonly("sizes", column("I", &T::sizes),
                               "The data's lengths once decompressed (uint32).")
        .def_property_readonly("stored_sizes", column("I", &T::stored_sizes),
                               "The payloads' stored lengths (uint32).")
        .def_property_readonly("flags", column("B", &T::flags), "The flags bytes (uint8).")
        .def_property_readonly("storage_ids", column("B", &T::storage_ids),
                               "The storage ids (uint8).")
        .def_property_readonly(
            "namespace_codes",
            [](const Listing& l) {
                // The owner here is the vector of codes, not the table, since that is the memory
                // the column points into.
                return column_of(std::static_pointer_cast<const void>(l.codes),
                                 std::span<const std::uint16_t>(*l.codes), "H");
            },
            "Each row's namespace as its position in ``namespaces`` (uint16).")
        .def(
            "key",
            [](const Listing& l, std::size_t row) {
                // Unlike a Column, this takes an unsigned row, so a negative number is rejected
                // when the argument is converted and does not count from the end.
                if (row >= l.table->size())
                    throw py::index_error("listing row out of range");
                const dat::ResourceKey key = l.table->key(row);
                return Key{std::string(key.namespace_), key.file_id};
            },
            py::arg("row"), "The key of row ``row``.");

    py::class_<KeyIterator>(m, "KeyIterator", "The served keys in listing order.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &KeyIterator::next);

    py::class_<EntryStream>(m, "EntryStream",
                            "The data of one served copy, read a window at a time; "
                            "``Content.open`` wraps it in an ``EntryFile``.")
        .def("readinto", &EntryStream::readinto, py::arg("buffer"),
             "Reads into ``buffer``; the number of bytes, 0 at the end.")
        .def("seek", &EntryStream::seek, py::arg("offset"), py::arg("whence") = 0,
             "Moves to ``offset`` from the start (0), the position (1) or the end (2).")
        .def("tell", &EntryStream::tell, "The position.")
        .def("close", &EntryStream::close, "Gives back the stream's buffers.")
        .def_property_readonly("size", &EntryStream::size, "The data's length.");
}

std::shared_ptr<MountState> live(const Content& c) {
    return c.live();
}

// The methods taking a key share one order: convert the key, take the live state, get the table,
// find the row. The local state reference holds the archives open until the method ends, so a
// close() in another thread cannot pull them away.
void register_content_class(py::module_& m) {
    py::class_<Content>(m, "Content", R"(Layered content: the archives mounted from one path.

The first archive in mount order that holds an unmarked copy of a key serves it, as the client
reads it. Keys are ``Key`` objects, texts ``"eor/portal:0x0E000007"`` or tuples
``(label, id)``. A Content is a context manager; ``close()`` (or leaving the ``with``) closes
it, and so does the garbage collector. Files, listings and iterators made from it keep working
after it is closed. A Content may be shared by threads: every call that reads, lists or
decompresses releases the interpreter's lock while it works, so threads reading from one
Content run at once. ``read`` of data under 64 KiB keeps it: handing the lock over and taking
it back would cost more than such a read, and threads reading many small keys would spend their
time waiting for it.)")
        .def_property_readonly("mounted_from", &Content::mounted_from,
                               "The directory or archive mounted (display form).")
        .def_property_readonly("archives", &Content::archives,
                               "The archives (``Archive``) in mount order.")
        .def_property_readonly("closed", &Content::closed, "Whether the content is closed.")
        .def("close", &Content::close,
             "Closes the archives once nothing made from the content holds them.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Content& c, py::args) { c.close(); })
        .def(
            "keys",
            [](const Content& c) {
                // The completeness check comes before the iterator is made, so a damaged index
                // raises here and not as a listing that silently stops short.
                auto state = live(c);
                auto table = table_of(*state);
                check_complete(*state, *table);
                return KeyIterator(table);
            },
            "The served keys (``Key``) in listing order: by namespace label, then by id.")
        .def("__iter__",
             [](const Content& c) {
                 auto state = live(c);
                 auto table = table_of(*state);
                 check_complete(*state, *table);
                 return KeyIterator(table);
             })
        .def("__len__",
             [](const Content& c) {
                 // Checked like the listing, as a count without the lost entries would look valid.
                 // Python also calls this for a truth test of the object, so that may build the
                 // table.
                 auto state = live(c);
                 auto table = table_of(*state);
                 check_complete(*state, *table);
                 return table->size();
             })
        .def(
            "__contains__",
            [](const Content& c, py::handle key_value) {
                const auto key = key_argument(key_value);
                auto state = live(c);
                return served_row(*table_of(*state), key).has_value();
            },
            py::arg("key"))
        .def(
            "__getitem__",
            [](const Content& c, py::handle key_value) {
                const auto key = key_argument(key_value);
                auto state = live(c);
                auto table = table_of(*state);
                const auto row = served_row(*table, key);
                if (!row)
                    throw not_served(*state, key);
                // The same row is used for the archive, the index position and the entry, which
                // keeps the three facts about one copy. The key shown is the one asked for,
                // converted from whatever form the caller used.
                return EntryFacts{Key{key.namespace_, key.file_id},
                                  place_of(*state, table->archives()[*row]),
                                  table->index_positions()[*row], table->entry(*row)};
            },
            py::arg("key"),
            "The served copy of ``key`` (``Entry``); KeyNotServed when no archive serves it.")
        .def(
            "read",
            [](const Content& c, py::handle key_value) {
                const auto key = key_argument(key_value);
                auto state = live(c);
                // One of two outcomes follows: read_data sets bytes, or whole says that the data
                // waits in the thread's buffer to be copied once the interpreter's lock is held.
                PyObject* bytes = nullptr;
                bool whole = false;
                auto table = table_of(*state);
                const auto row = served_row(*table, key);
                if (!row)
                    throw not_served(*state, key);
                const std::size_t archive = table->archives()[*row];
                const dat::QraEntry entry = table->entry(*row);
                {
                    // The lock is released around the reading and decoding, but for data so
                    // small that handing the lock to another thread and taking it back costs
                    // more than the read: threads that each read many such keys would spend
                    // their time waiting for the lock to change hands.
                    std::optional<py::gil_scoped_release> unlocked;
                    // Either length can mean real work, so the larger one counts: 3 KiB stored
                    // that unpack to 1 MiB release the lock, while 10 KiB in both lengths keep it.
                    // Exactly 65536 bytes release it.
                    if (std::max(entry.size, entry.comp_size) >= kReleaseLockFrom)
                        unlocked.emplace();
                    const auto what = [&] {
                        return fmt::format("failed to read {} from {}", key_text(key),
                                           state->archive_display(archive));
                    };
                    // Data that fits in one window of the reader is copied out of it and
                    // made a bytes object once the lock is held again: one release of the
                    // lock per read. Larger data goes a window at a time straight into the
                    // bytes object.
                    if (!read_small(*state, archive, entry, *whole_buffer(), what))
                        bytes = read_data(*state, archive, entry, what());
                    else
                        whole = true;
                }
                if (whole) {
                    // The buffer belongs to this thread, so reads by other threads while the lock
                    // was released cannot have changed it.
                    const std::vector<std::uint8_t>& data = *whole_buffer();
                    bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                      static_cast<Py_ssize_t>(data.size()));
                    // Here Python's own MemoryError is passed on as it stands, since the
                    // interpreter's lock is held and no translation is needed.
                    if (bytes == nullptr)
                        throw py::error_already_set();
                }
                // Both paths leave one owned reference in bytes. Stealing takes it over without
                // adding another, which would leak the object.
                return py::reinterpret_steal<py::bytes>(bytes);
            },
            py::arg("key"),
            "The data of ``key`` as the client reads it (decompressed), as ``qra cat`` writes "
            "it. KeyNotServed when no archive serves it, DamagedContent when its payload does "
            "not decode, OSError when it cannot be read.")
        .def(
            "read_many",
            [](const Content& c, py::iterable key_values) {
                // Converted in full before the lock is released, because iterating and reading
                // keys runs Python code. A generator is used up even if a later key then fails.
                std::vector<content::OwnedResourceKey> keys;
                for (py::handle value : key_values)
                    keys.push_back(key_argument(value));
                auto state = live(c);
                // Plain vectors, as bytes objects cannot be made without the interpreter's lock. A
                // key given twice is read twice, into two slots.
                std::vector<std::vector<std::uint8_t>> data(keys.size());
                {
                    py::gil_scoped_release unlocked;
                    // Calls the state directly instead of table_of(), which expects the
                    // interpreter's lock to be held and would try to release it again.
                    auto table = state->table();
                    for (std::size_t k = 0; k < keys.size(); ++k) {
                        const auto row = served_row(*table, keys[k]);
                        if (!row)
                            throw not_served(*state, keys[k]);
                        const std::size_t archive = table->archives()[*row];
                        const dat::QraEntry entry = table->entry(*row);
                        const auto what = [&] {
                            return fmt::format("failed to read {} from {}", key_text(keys[k]),
                                               state->archive_display(archive));
                        };
                        // Small entries go through the thread's reader straight into their own
                        // slot. False means nothing was read, and the entry is then fetched whole
                        // below.
                        if (read_small(*state, archive, entry, data[k], what))
                            continue;
                        auto whole =
                            state->mounted().archives[archive].reader->read_entry_data(entry);
                        if (!whole)
                            throw dat_failure(whole.error(), what(),
                                              state->mounted().archives[archive].path);
                        data[k].assign(whole->data(), whole->data() + whole->size());
                    }
                }
                py::list out(keys.size());
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    out[k] =
                        py::bytes(reinterpret_cast<const char*>(data[k].data()), data[k].size());
                    // Swapping with an empty vector frees the memory, which clear() would not. The
                    // copies in C++ shrink as the Python ones grow, so the two full sets do not
                    // exist side by side.
                    std::vector<std::uint8_t>().swap(data[k]);
                }
                return out;
            },
            py::arg("keys"),
            "The data of each of ``keys``, as ``read`` gives it, in one call that releases the "
            "interpreter's lock once for them all: for threads that read many small keys, "
            "which then run at once. The first key that cannot be read raises as ``read`` "
            "does, and nothing is returned.")
        .def(
            "open",
            [](const Content& c, py::handle key_value) {
                const auto key = key_argument(key_value);
                auto state = live(c);
                auto table = table_of(*state);
                const auto row = served_row(*table, key);
                if (!row)
                    throw not_served(*state, key);
                const std::size_t archive = table->archives()[*row];
                // Opening reads no data; the first readinto starts the reader. The error text is
                // built now because the stream outlives the key and the local state used to word
                // it.
                auto stream = std::make_unique<EntryStream>(
                    state, archive, table->entry(*row),
                    fmt::format("failed to read {} from {}", key_text(key),
                                state->archive_display(archive)));
                // EntryFile is looked up when open() runs, because it belongs to the Python
                // package and is not defined here. It wraps the stream and gets the key's text as
                // its second argument.
                py::object file_type = py::module_::import("quellmar").attr("EntryFile");
                return file_type(py::cast(std::move(stream)),
                                 content::format_resource_key(key.namespace_, key.file_id));
            },
            py::arg("key"),
            "The data of ``key`` as a binary file (``EntryFile``, an ``io.RawIOBase``): "
            "readable and seekable, read a window at a time, never held whole.")
        .def(
            "which",
            [](const Content& c, py::handle key_value) {
                const auto key = key_argument(key_value);
                auto state = live(c);
                // Does not go through the table, which knows the served copies alone; the archives
                // are searched for the key instead. A key without copies gives an empty result
                // with no winner, not a KeyNotServed error.
                ProvenanceFacts facts{Key{key.namespace_, key.file_id}, std::nullopt, {}};
                {
                    py::gil_scoped_release unlocked;
                    const auto& archives = state->mounted().archives;
                    const content::KeyProvenance provenance =
                        content::key_provenance(archives, key.key());
                    // An archive that could not be searched might hold a copy that changes the
                    // answer, so its first failure is raised in place of a partial result. Lookup
                    // failures come before archives left unscanned.
                    for (const auto* failures : {&provenance.failures, &provenance.unscanned})
                        if (!failures->empty()) {
                            const content::LookupFailure& failure = failures->front();
                            throw dat_failure(failure.error,
                                              fmt::format("failed to look up {} in {}",
                                                          key_text(key),
                                                          state->archive_display(failure.archive)),
                                              archives[failure.archive].path);
                        }
                    for (const content::ArchiveCopy& copy : provenance.copies)
                        facts.copies.push_back(
                            CopyFacts{place_of(*state, copy.archive), copy.index_position,
                                      copy.entry, std::string(content::copy_state_text(copy.state)),
                                      content::copy_reason(provenance.copies, provenance.winner,
                                                           copy, archives),
                                      copy.left_out});
                    // The winner is an index into provenance.copies. It fits facts.copies because
                    // the loop above added the copies in the same order and skipped none.
                    if (provenance.winner)
                        facts.winner = facts.copies[*provenance.winner];
                }
                return facts;
            },
            py::arg("key"),
            "Where ``key`` comes from (``Provenance``): every copy in mount order with its state "
            "and the reason for it, as ``qra which`` shows them.")
        .def(
            "listing",
            [](const Content& c) {
                auto state = live(c);
                auto table = table_of(*state);
                check_complete(*state, *table);
                std::shared_ptr<std::vector<std::uint16_t>> codes;
                {
                    py::gil_scoped_release unlocked;
                    // Sized by the row count, so that the ranges of rows given by the table can be
                    // filled in place.
                    codes = std::make_shared<std::vector<std::uint16_t>>(table->size());
                    const auto spans = table->namespaces();
                    // Namespaces are stored as runs of rows: a first run of 3 rows and a second of
                    // 2 give the codes 0, 0, 0, 1, 1. The number is capped at 65535 before it is
                    // narrowed, so a larger one does not wrap round to 0.
                    for (std::size_t n = 0; n < spans.size(); ++n)
                        std::fill_n(codes->begin() +
                                        static_cast<std::ptrdiff_t>(spans[n].first_row),
                                    spans[n].rows,
                                    static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)));
                }
                // Built from the same sequence as the codes, so code n names label n. This part
                // makes Python objects and so waits until the lock is held again.
                py::list labels;
                for (const content::ServedNamespace& ns : table->namespaces())
                    labels.append(py::str(std::string(ns.namespace_.as_str())));
                return Listing{table, codes, py::tuple(labels)};
            },
            "Every served key in listing order as columns (``Listing``), each with the buffer "
            "protocol: for content of millions of keys, without an object per key.")
        .def("__repr__", [](const Content& c) {
            // Uses the stored name and asks closed() instead of live(), so a closed Content can
            // still be printed.
            return fmt::format("<quellmar.Content from {}{}>", c.mounted_from(),
                               c.closed() ? " (closed)" : "");
        });

    m.def("mount", &mount, py::arg("path"),
          R"(Mounts ``path`` as qra does: a directory as the archives in it (extension ``qra``),
anything else as one archive, found without its extension too. OSError when the path cannot be
reached, DamagedContent when its one archive is damaged, Error when nothing can be mounted.)");
}

} // namespace

// Turns an archive index counted from 0 into the form shown to users, where index 2 becomes
// position 3. The file name is cut from the display path, and that path fills both path fields.
Place place_of(const MountState& state, std::size_t archive) {
    const std::string shown = state.archive_display(archive);
    return {archive + 1, shown, std::string(content::archive_file_name(shown)), shown};
}

// Python's os.fsdecode accepts str, bytes and path-like objects and raises TypeError for others.
// It runs Python code, so the interpreter's lock must be held.
std::string path_argument(py::handle value) {
    py::object path = py::module_::import("os").attr("fsdecode")(value);
    return path.cast<std::string>();
}

// An open Content is shared as it is, with its table if that is already built, and a closed one
// raises. Other values are mounted anew as a path.
std::shared_ptr<MountState> content_argument(py::handle value) {
    if (py::isinstance<Content>(value))
        return value.cast<const Content&>().live();
    // The temporary Content is destroyed at the end of this statement, but the returned reference
    // keeps the archives open until the caller lets go of it.
    return mount(value)->live();
}

// The result types come first because pybind11 writes method signatures when they are defined; a
// type registered later would appear there under its C++ name.
void register_content(py::module_& module) {
    register_classes(module);
    register_content_class(module);
}

} // namespace quellmar::python
