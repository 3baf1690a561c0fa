// Several files at once with a console that reads as if they ran one after another.
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "cli/cli.hpp"
#include "common/text.hpp"

namespace kestrune {

// Runs the planned files on several threads while their lines come out in work-list order.
// process_files gives each index to for_each_in_parallel, and what a file reports goes through
// BatchConsole to OrderedConsole, which prints the earliest unfinished file's lines at once and
// holds those of later files. A status line of running files sits below; it is wiped before a
// block is printed and drawn again after it. OrderedConsole and StatusLine don't lock, so
// BatchConsole holds its one mutex around each call. An index must be finished even if its file
// did nothing, or the lines behind it stay held.
OrderedConsole::OrderedConsole(std::size_t files, LineSink print, std::function<void()> before_print,
                               std::function<void()> after_print)
    : print_(std::move(print)),
      before_print_(std::move(before_print)),
      after_print_(std::move(after_print)),
      held_(files),
      finished_(files, false) {}

void OrderedConsole::print_block(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (before_print_) before_print_();
    for (const auto& line : lines) print_(line);
    if (after_print_) after_print_();
}

// A file's lines must come before its finish(): once head_ has moved past an index, a line for it
// would be held and not printed.
void OrderedConsole::add_line(std::size_t index, const std::string& line) {
    if (index == head_) {
        print_block({line});
    } else {
        held_[index].push_back(line);
    }
}

// With files 0, 1 and 2, finishing 1 first only marks it, as head_ is still 0. Finishing 0 then
// moves head_ to 1 and prints its held lines, and, as 1 is done, on to 2, whose lines so far are
// printed; from there 2 prints live.
void OrderedConsole::finish(std::size_t index) {
    finished_[index] = true;
    while (head_ < finished_.size() && finished_[head_]) {
        ++head_;
        // After the last file head_ equals the size, and there is no block left to print.
        if (head_ < held_.size()) {
            // The next file's block so far, then it goes on live.
            print_block(held_[head_]);
            held_[head_].clear();
            // clear() keeps the capacity; this asks for the memory back during a long run.
            held_[head_].shrink_to_fit();
        }
    }
}

namespace {

// Code points that a terminal shows two columns wide: East Asian wide and full-width letters,
// and emoji.
constexpr std::pair<char32_t, char32_t> wide_ranges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Code points that take no column of their own: combining marks, joiners, variation selectors.
constexpr std::pair<char32_t, char32_t> zero_width_ranges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

template <std::size_t n>
bool in_ranges(char32_t c, const std::pair<char32_t, char32_t> (&ranges)[n]) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::size_t columns_of_code_point(char32_t c) {
    // Asked first because the tables overlap: U+3099 lies in the wide range 0x3041-0x33FF too, and
    // would otherwise count as two columns.
    if (in_ranges(c, zero_width_ranges)) return 0;
    return in_ranges(c, wide_ranges) ? 2 : 1;
}

// The code point that starts at text[i] and the length of its sequence; a byte that starts no
// valid sequence counts as one character of its own.
std::pair<char32_t, std::size_t> decode_at(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte's top bits give the length: 0 is one byte, 110 two, 1110 three, 11110 four.
    // Anything else, such as a stray continuation byte, gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return {lead, 1};
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
    // 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t c = length == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) {
        // Only the lead is consumed, so a valid character right after a broken sequence is still
        // decoded.
        if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    return {c, length};
}

}  // namespace

std::size_t display_columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decode_at(text, i);
        columns += columns_of_code_point(c);
        i += length;
    }
    return columns;
}

// Cuts only between code points, so a wide character that would straddle the limit is dropped
// whole: two wide characters cut to 3 columns leave one, 2 columns wide. Combining marks after the
// last character that fits are kept, since they add nothing to the count.
std::string fit_display_columns(const std::string& text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = decode_at(text, i);
        used += columns_of_code_point(c);
        if (used > columns) return text.substr(0, i);
        i += length;
    }
    return text;
}

StatusLine::StatusLine(bool shown, std::size_t files, std::function<void(const std::string&)> write,
                       std::function<int()> columns)
    : shown_(shown), files_(files), write_(std::move(write)), columns_(std::move(columns)) {}

// An empty activity takes the file off the line.
void StatusLine::set(std::size_t index, const std::string& name, const std::string& activity) {
    if (!shown_) return;
    const auto at = std::find_if(parts_.begin(), parts_.end(), [&](const auto& part) { return part.first == index; });
    const std::string text = activity.empty() ? std::string() : name + ": " + activity;
    if (text.empty()) {
        if (at != parts_.end()) parts_.erase(at);
    } else if (at != parts_.end()) {
        if (at->second == text) return;  // nothing new to draw
        at->second = text;
    } else {
        // parts_ stays sorted by index, so the line lists files in work-list order whichever
        // started first. The empty string sorts before any text, and no part has this index here,
        // so the place found is just before the next larger index.
        parts_.insert(std::upper_bound(parts_.begin(), parts_.end(), std::make_pair(index, std::string())), {index, text});
    }
    redraw();
}

void StatusLine::file_done() {
    if (!shown_) return;
    ++done_;
    if (!parts_.empty()) redraw();
}

std::string StatusLine::render() const {
    // Nothing under way: nothing shown. Otherwise the files done of all, then the running ones.
    std::string text;
    if (!parts_.empty()) text = "[" + std::to_string(done_) + "/" + std::to_string(files_) + "]";
    for (std::size_t k = 0; k < parts_.size(); ++k) text += (k == 0 ? " " : "  ") + parts_[k].second;
    // One column short of the width, so the terminal never wraps the line.
    const int columns = columns_ ? columns_() : 80;
    // A width of 1 or less is caught before the cast, where a negative number would turn into a
    // huge one.
    return fit_display_columns(text, columns > 1 ? static_cast<std::size_t>(columns - 1) : 1);
}

void StatusLine::redraw() {
    if (hidden_) return;
    const std::string text = render();
    const std::size_t columns = display_columns(text);
    // Back to the line's start, the new text, and blanks over what is left of the old one.
    std::string out = "\r" + text;
    // If 30 columns were drawn and the new text takes 20, 10 blanks cover the rest; the text is
    // then written again so that the cursor rests at its end.
    if (drawn_columns_ > columns) out += std::string(drawn_columns_ - columns, ' ') + "\r" + text;
    write_(out);
    drawn_columns_ = columns;
}

// Leaves the cursor at the start of an empty line, ready for ordinary output. Until show(), set()
// still updates the parts but draws nothing, so show() brings back the current state.
void StatusLine::hide() {
    if (!shown_) return;
    if (!hidden_ && drawn_columns_ > 0) write_("\r" + std::string(drawn_columns_, ' ') + "\r");
    drawn_columns_ = 0;
    hidden_ = true;
}

void StatusLine::show() {
    if (!shown_) return;
    hidden_ = false;
    if (!parts_.empty()) redraw();
}

// The two hooks run inside ordered_'s calls, when mutex_ is already held, so they go to status_
// directly; calling hide_status() there would lock the same mutex twice.
BatchConsole::BatchConsole(std::size_t files, bool status_shown, LineSink write_line,
                           std::function<void(const std::string&)> write_raw, std::function<int()> columns)
    : status_(status_shown, files, std::move(write_raw), std::move(columns)),
      ordered_(files, std::move(write_line), [this] { status_.hide(); }, [this] { status_.show(); }) {}

// The lock covers hiding the status, printing and showing it again as one step, so the print
// callbacks must not call back into this console.
void BatchConsole::add_line(std::size_t index, const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ordered_.add_line(index, line);
}

void BatchConsole::finish(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ordered_.finish(index);
}

void BatchConsole::set_activity(std::size_t index, const std::string& name, const std::string& activity) {
    const std::lock_guard<std::mutex> lock(mutex_);
    status_.set(index, name, activity);
}

void BatchConsole::file_done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    status_.file_done();
}

void BatchConsole::hide_status() {
    const std::lock_guard<std::mutex> lock(mutex_);
    status_.hide();
}

// True only if process returned true for each file; a refused, failed or interrupted one makes it
// false. An empty plan gives true.
bool process_files(const std::vector<PlannedFile>& plan, unsigned jobs, BatchConsole& console,
                   const FileProcessor& process) {
    std::atomic<bool> all_written{true};
    for_each_in_parallel(plan.size(), jobs, [&](std::size_t index) {
        const PlannedFile& entry = plan[index];
        // A file not begun when the run was interrupted is left alone, and says nothing.
        if (interruption_requested()) {
            all_written = false;
            // Still finished, because files behind it may already be under way with lines held.
            console.finish(index);
            return;
        }
        const std::string name = printable(path_to_utf8(path_from_utf8(entry.input_file).filename()));
        const LineSink line = [&console, index](const std::string& text) { console.add_line(index, text); };
        const FileReport report = report_to_lines(line, [&console, index, name](const std::string& activity) {
            console.set_activity(index, name, activity);
        });
        bool written = false;
        try {
            if (!entry.refusal.empty()) {
                report.line("Error processing " + printable(entry.input_file) + ": " + entry.refusal);
            } else {
                written = process(entry, report);
            }
        } catch (const std::exception& error) {
            // Caught here so that one file's failure doesn't reach for_each_in_parallel, which
            // would start no more files.
            report.line("Error processing " + printable(entry.input_file) + ": " + error.what());
        } catch (...) {
            report.line("Error processing " + printable(entry.input_file) + ": unexpected failure");
        }
        // Cleared before finish(), whose printing can redraw the status line and would still show
        // this file as running.
        console.set_activity(index, name, "");
        console.finish(index);
        if (!written) all_written = false;
    });
    console.hide_status();
    return all_written.load();
}

// Calls work once for each index below count, unless a call throws: then no new index is started,
// calls already running are completed, and the first exception caught is rethrown to the caller.
void for_each_in_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work) {
    if (jobs <= 1 || count <= 1) {
        for (std::size_t index = 0; index < count; ++index) work(index);
        return;
    }
    // Files are taken in work-list order, so the earliest ones are always under way.
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto worker = [&] {
        for (;;) {
            // The atomic step gives each index to one worker only; values at or past count just
            // end the loop.
            const std::size_t index = next.fetch_add(1);
            if (index >= count) return;
            try {
                work(index);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                next.store(count);  // no new file starts
            }
        }
    };
    std::vector<std::thread> workers;
    const std::size_t thread_count = std::min<std::size_t>(jobs, count);
    // Reserved ahead so that adding a thread needs no reallocation, and a failure below comes from
    // starting the thread itself.
    workers.reserve(thread_count);
    try {
        for (std::size_t k = 0; k < thread_count; ++k) workers.emplace_back(worker);
    } catch (...) {
        // With no thread started nothing would do the work, so the error goes out. Otherwise it
        // must not, as destroying threads that aren't joined ends the program.
        if (workers.empty()) throw;
        // Fewer threads than asked for: those that started do the work.
    }
    for (auto& thread : workers) thread.join();
    // Read without the mutex, since the joins guarantee that no worker is still writing it.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune
