// Several files at once with a console that reads as if they ran one after another.
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "cli/cli.hpp"

namespace kestrune {

OrderedConsole::OrderedConsole(std::size_t files, LineSink print, std::function<void()> before_print,
                               std::function<void()> after_print)
    : print_(std::move(print)),
      before_print_(std::move(before_print)),
      after_print_(std::move(after_print)),
      held_(files),
      finished_(files, false) {}

void OrderedConsole::print_locked(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (before_print_) before_print_();
    for (const auto& line : lines) print_(line);
    if (after_print_) after_print_();
}

void OrderedConsole::add_line(std::size_t index, const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (index == head_) {
        print_locked({line});
    } else {
        held_[index].push_back(line);
    }
}

void OrderedConsole::finish(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_[index] = true;
    while (head_ < finished_.size() && finished_[head_]) {
        ++head_;
        if (head_ < held_.size()) {
            // The next file's block so far, then it goes on live.
            print_locked(held_[head_]);
            held_[head_].clear();
            held_[head_].shrink_to_fit();
        }
    }
}

StatusLine::StatusLine(bool shown, std::size_t files, std::function<void(const std::string&)> write)
    : shown_(shown), files_(files), write_(std::move(write)) {}

std::size_t display_columns(const std::string& text) {
    // UTF-8: every byte that doesn't continue a sequence starts a character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string fit_columns(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == columns) return text.substr(0, i);
    }
    return text;
}

void StatusLine::set(std::size_t index, const std::string& name, const std::string& activity) {
    if (!shown_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto at = std::find_if(parts_.begin(), parts_.end(), [&](const auto& part) { return part.first == index; });
    const std::string text = activity.empty() ? std::string() : name + ": " + activity;
    if (text.empty()) {
        if (at != parts_.end()) parts_.erase(at);
    } else if (at != parts_.end()) {
        if (at->second == text) return;  // nothing new to draw
        at->second = text;
    } else {
        parts_.insert(std::upper_bound(parts_.begin(), parts_.end(), std::make_pair(index, std::string())), {index, text});
    }
    redraw_locked();
}

void StatusLine::file_done() {
    if (!shown_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (!parts_.empty()) redraw_locked();
}

std::string StatusLine::render_locked() const {
    // Nothing under way: nothing shown. Otherwise the files done of all, then the running ones.
    std::string text;
    if (!parts_.empty()) text = "[" + std::to_string(done_) + "/" + std::to_string(files_) + "]";
    for (std::size_t k = 0; k < parts_.size(); ++k) text += (k == 0 ? " " : "  ") + parts_[k].second;
    // One column short of the width, so the terminal never wraps the line.
    const int columns = terminal_columns();
    return fit_columns(text, columns > 1 ? static_cast<std::size_t>(columns - 1) : 1);
}

void StatusLine::redraw_locked() {
    if (hidden_) return;
    const std::string text = render_locked();
    const std::size_t columns = display_columns(text);
    // Back to the line's start, the new text, and blanks over what is left of the old one.
    std::string out = "\r" + text;
    if (drawn_columns_ > columns) out += std::string(drawn_columns_ - columns, ' ') + "\r" + text;
    write_(out);
    drawn_columns_ = columns;
}

void StatusLine::hide() {
    if (!shown_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!hidden_ && drawn_columns_ > 0) write_("\r" + std::string(drawn_columns_, ' ') + "\r");
    drawn_columns_ = 0;
    hidden_ = true;
}

void StatusLine::show() {
    if (!shown_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    hidden_ = false;
    if (!parts_.empty()) redraw_locked();
}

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
    workers.reserve(thread_count);
    try {
        for (std::size_t k = 0; k < thread_count; ++k) workers.emplace_back(worker);
    } catch (...) {
        if (workers.empty()) throw;
        // Fewer threads than asked for: those that started do the work.
    }
    for (auto& thread : workers) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune
