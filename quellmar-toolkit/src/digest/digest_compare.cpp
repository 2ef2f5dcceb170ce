// SPDX-License-Identifier: MIT
// Comparing digests key by key: a kept list with content, or two kept lists.
#include "quellmar/platform/path_display.hpp"
#include "quellmar/toolkit/digest.hpp"

#include <fmt/format.h>

namespace quellmar::toolkit {

namespace {

using platform::ErrorChain;

// Gives -1, 0 or 1: the labels decide, and the ids only when the labels are equal, so equal labels
// with ids 7 and 9 give -1. Both sides must come ascending in this order for Join to pair them.
int key_order(std::string_view a_label, std::uint32_t a_id, std::string_view b_label,
              std::uint32_t b_id) {
    if (const int order = a_label.compare(b_label); order != 0)
        return order < 0 ? -1 : 1;
    if (a_id != b_id)
        return a_id < b_id ? -1 : 1;
    return 0;
}

// The join of a side read from a list, a key at a time as needed, with a side whose keys come
// in listing order from elsewhere.
class Join {
public:
    // The report and the summary are kept by reference and must outlive the join.
    Join(DigestListReader reader, bool pulled_is_old, const DigestComparisonReport& report,
         DigestComparisonSummary& summary)
        : reader_(std::move(reader)), pulled_is_old_(pulled_is_old), report_(report),
          summary_(summary) {}

    // A key of the other side, with its record; none when its data could not be read, so that
    // it is not compared.
    void push(std::string_view label, std::uint32_t file_id,
              const std::optional<DigestRecord>& record) {
        // Passes over the list's keys up to the one pushed. With 3, 5, 9 in the list, pushing 5
        // tells 3 as the list's alone and compares 5; pushing 7 then finds 9 waiting, leaves it
        // there and tells 7 as the other side's alone. Keys must therefore be pushed in ascending
        // order.
        for (;;) {
            if (!load())
                break;
            const int order =
                key_order(pending_->key.namespace_, pending_->key.file_id, label, file_id);
            if (order > 0)
                break;
            if (order == 0) {
                if (record)
                    compare(*record);
                // Used up even without a record: a key whose data could not be read is still
                // there, and leaving it waiting would have it told later as missing from the other
                // side.
                pending_.reset();
                return;
            }
            only_pulled();
        }
        // Without a record there is nothing to tell; ContentPusher has already counted the key as
        // unreadable.
        if (record)
            only_pushed(label, file_id, *record);
    }

    // Must follow the last push: the keys still in the list have no partner, and would be missing
    // from the summary without this.
    void finish() {
        while (load())
            only_pulled();
    }

    [[nodiscard]] const std::optional<ErrorChain>& error() const { return error_; }
    [[nodiscard]] const DigestListTotals& totals() const { return reader_.totals(); }

private:
    // Whether a key of the list waits in pending_.
    bool load() {
        // A key that waits is kept until it is matched or told, so calling this again does not
        // skip one.
        if (pending_)
            return true;
        if (ended_)
            return false;
        auto next = reader_.next();
        if (!next) {
            // The list was checked whole before, so it changed since.
            if (!error_)
                error_ = std::move(next.error());
            // After an error the list counts as ended, and keys pushed later are told as the other
            // side's alone. The differences are then not to be relied on, so the caller must look
            // at error() after finish().
            ended_ = true;
            return false;
        }
        if (!*next) {
            ended_ = true;
            return false;
        }
        pending_ = std::move(**next);
        return true;
    }

    DigestRecord pulled_record() const {
        return {.size = pending_->size, .digest = pending_->digest, .archive = pending_->archive};
    }

    // A key found only in the list is removed when the list is the old side, and added when it is
    // the new one.
    void only_pulled() {
        DigestDifference d{.key = pending_->key};
        (pulled_is_old_ ? d.old_record : d.new_record) = pulled_record();
        ++(pulled_is_old_ ? summary_.removed : summary_.added);
        report_.on_difference(d);
        pending_.reset();
    }

    // The reverse of only_pulled(): here the list lacks the key. The list's own waiting key is
    // left alone, as it comes later in the order.
    void only_pushed(std::string_view label, std::uint32_t file_id, const DigestRecord& record) {
        DigestDifference d{.key = {.namespace_ = std::string(label), .file_id = file_id}};
        (pulled_is_old_ ? d.new_record : d.old_record) = record;
        ++(pulled_is_old_ ? summary_.added : summary_.removed);
        report_.on_difference(d);
    }

    void compare(const DigestRecord& pushed) {
        DigestDifference d{.key = pending_->key};
        // Puts the two records back on their old and new sides, whichever of them came from the
        // list.
        d.old_record = pulled_is_old_ ? pulled_record() : pushed;
        d.new_record = pulled_is_old_ ? pushed : pulled_record();
        d.size_changed = d.old_record->size != d.new_record->size;
        d.digest_changed = d.old_record->digest != d.new_record->digest;
        d.archive_changed = d.old_record->archive != d.new_record->archive;
        // Each key is counted once: one with another digest and another archive is changed, not
        // moved as well.
        if (d.changed())
            ++summary_.changed;
        else if (d.archive_changed)
            ++summary_.moved;
        else
            ++summary_.unchanged;
        // Keys that are the same on both sides are only counted.
        if (d.changed() || d.archive_changed)
            report_.on_difference(d);
    }

    DigestListReader reader_;
    bool pulled_is_old_;
    const DigestComparisonReport& report_;
    DigestComparisonSummary& summary_;
    // The one key read from the list and not yet settled; the rest of the list stays unread, so
    // the join's memory does not grow with it.
    std::optional<ListedDigest> pending_;
    bool ended_ = false;
    std::optional<ErrorChain> error_;
};

// Content pushed into the join as it is digested.
class ContentPusher final : public DigestObserver {
public:
    // The archives must be the span given to digest_content, since key() uses a key's archive
    // number as an index into it.
    ContentPusher(Join& join, std::span<const MountedArchive> archives, bool old_side,
                  const DigestComparisonReport& report, DigestComparisonSummary& summary)
        : join_(join), archives_(archives), old_side_(old_side), report_(report),
          summary_(summary) {}

    void key(const DigestedKey& key) override {
        if (!key.digest) {
            ++summary_.unreadable;
            if (report_.on_unreadable)
                report_.on_unreadable(old_side_, key);
            // Still pushed, so that the join moves past this key and the list's record of it is
            // not told as added or removed.
            join_.push(key.namespace_.as_str(), key.file_id, std::nullopt);
            return;
        }
        join_.push(key.namespace_.as_str(), key.file_id,
                   DigestRecord{.size = key.entry.size,
                                .digest = *key.digest,
                                .archive = std::string(archives_[key.archive].name())});
    }

    void span_out_of_order(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           std::uint32_t index_position) override {
        // This callback may be left unset, like those for unreadable keys and failed index reads;
        // Join calls on_difference without such a test.
        if (report_.on_span_out_of_order)
            report_.on_span_out_of_order(old_side_, archive, namespace_, index_position);
    }

    void index_read_failed(std::size_t archive, const dat::ResourceNamespace& namespace_,
                           const dat::DatError& error) override {
        if (report_.on_index_read_failed)
            report_.on_index_read_failed(old_side_, archive, namespace_, error);
    }

private:
    Join& join_;
    std::span<const MountedArchive> archives_;
    bool old_side_;
    const DigestComparisonReport& report_;
    DigestComparisonSummary& summary_;
};

} // namespace

// Takes two lists, or one list and content in either place. One side is pulled from its list by
// Join while the other is pushed, so neither is held whole here; jobs and progress matter only
// when there is content to digest.
tl::expected<DigestComparisonSummary, ErrorChain>
compare_digests(const DigestSide& old_side, const DigestSide& new_side, unsigned jobs,
                const DigestComparisonReport& report, platform::ProgressCounters* progress) {
    if (!old_side.list && !new_side.list)
        return tl::unexpected(ErrorChain::msg("a comparison of digests needs a digest list"));
    // Each list is checked whole first: a list cut short or edited is refused before anything
    // is told.
    std::optional<DigestListTotals> checked[2];
    // Slot 0 is the old side and slot 1 the new; a side that is content leaves its slot empty.
    for (std::size_t i = 0; i < 2; ++i) {
        const DigestSide& side = i == 0 ? old_side : new_side;
        if (!side.list)
            continue;
        auto totals = check_digest_list(*side.list);
        if (!totals)
            return tl::unexpected(std::move(totals.error()));
        checked[i] = *totals;
    }
    // Only two lists can disagree, as content is digested below with the algorithm of the list it
    // meets.
    if (checked[0] && checked[1] && checked[0]->algorithm != checked[1]->algorithm)
        return tl::unexpected(ErrorChain::msg(fmt::format(
            "{} holds {} digests and {} {} digests, which cannot be compared",
            platform::display_path(*old_side.list), algorithm_name(checked[0]->algorithm),
            platform::display_path(*new_side.list), algorithm_name(checked[1]->algorithm))));
    if (report.on_lists_checked)
        report.on_lists_checked(checked[0], checked[1]);
    // The side read a key at a time as the other one goes: the new one when it is a list.
    const bool pulled_is_old = !new_side.list;
    // The pulled side has a list in every case: the new one if it is there, else the old one,
    // which the first check then guarantees. With two lists, the new is pulled and the old pushed.
    const DigestSide& pulled = pulled_is_old ? old_side : new_side;
    const DigestSide& pushed = pulled_is_old ? new_side : old_side;
    auto reader = DigestListReader::open(*pulled.list);
    if (!reader)
        return tl::unexpected(std::move(reader.error()));
    // Taken now, because the reader is moved into the join two lines on.
    const DigestAlgorithm algorithm = reader->algorithm();
    DigestComparisonSummary summary;
    Join join(std::move(*reader), pulled_is_old, report, summary);
    std::optional<DigestListTotals> pushed_totals;
    if (pushed.list) {
        auto pushed_reader = DigestListReader::open(*pushed.list);
        if (!pushed_reader)
            return tl::unexpected(std::move(pushed_reader.error()));
        for (;;) {
            auto line = pushed_reader->next();
            // Differences already told to the report stay told when the list fails midway.
            if (!line)
                return tl::unexpected(std::move(line.error()));
            if (!*line)
                break;
            join.push((*line)->key.namespace_, (*line)->key.file_id,
                      DigestRecord{.size = (*line)->size,
                                   .digest = (*line)->digest,
                                   .archive = std::move((*line)->archive)});
        }
        // Asked for only after the loop has read the list to its end.
        pushed_totals = pushed_reader->totals();
    } else {
        // The content is on the side that is not pulled, hence the negation.
        ContentPusher pusher(join, pushed.archives, !pulled_is_old, report, summary);
        auto digested = digest_content(
            pushed.archives, {.algorithm = algorithm, .jobs = jobs, .progress = progress}, pusher);
        if (!digested)
            return tl::unexpected(std::move(digested.error()));
        // digest_content gives a root only when every key could be read, so after an unreadable
        // one this side's totals stay empty.
        if (digested->root)
            pushed_totals = DigestListTotals{.algorithm = algorithm,
                                             .root = *digested->root,
                                             .keys = digested->keys,
                                             .bytes = digested->bytes};
    }
    // Comes before the error is asked for, since reading the rest of the list may be what meets
    // it.
    join.finish();
    if (join.error())
        return tl::unexpected(*join.error());
    (pulled_is_old ? summary.old_totals : summary.new_totals) = join.totals();
    (pulled_is_old ? summary.new_totals : summary.old_totals) = pushed_totals;
    return summary;
}

} // namespace quellmar::toolkit
