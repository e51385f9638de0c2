#include "kiv/core/sessions/tree_changes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kiv::core {
namespace {

constexpr std::size_t kMaxRecords = 32;
constexpr std::size_t kMaxWindowRecords = 8;
constexpr auto kStaleAfter = std::chrono::seconds(900);
constexpr std::uint64_t kMaxCompareCells = 6000000;
constexpr std::size_t kMaxReindexLines = 20;

bool same_window(const RenderedTreeRead& a, const RenderedTreeRead& b) {
  return a.pid == b.pid && a.window_id == b.window_id;
}

// Bytes of Unicode white space at `at` (0 when none).
std::size_t space_at(std::string_view s, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t left = s.size() - at;
  if (left == 0) return 0;
  const unsigned char c = u(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && left >= 2 && (u(at + 1) == 0x85 || u(at + 1) == 0xa0)) return 2;
  if (left >= 3) {
    const unsigned char b = u(at + 1), d = u(at + 2);
    if (c == 0xe1 && b == 0x9a && d == 0x80) return 3;                      // U+1680
    if (c == 0xe2 && b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
    if (c == 0xe2 && b == 0x81 && d == 0x9f) return 3;                      // U+205F
    if (c == 0xe3 && b == 0x80 && d == 0x80) return 3;                      // U+3000
  }
  return 0;
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    const std::size_t n = space_at(s, at);
    if (n == 0) break;
    at += n;
  }
  return at;
}

std::size_t find_space(std::string_view s, std::size_t at) {
  while (at < s.size() && space_at(s, at) == 0) ++at;
  return at;
}

std::optional<std::uint64_t> row_index(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string row_key(std::uint64_t indent, std::string_view body) {
  const std::size_t role_start = skip_space(body, 0);
  const std::size_t role_end = find_space(body, role_start);
  const std::string_view role = body.substr(role_start, role_end - role_start);
  std::string_view identity;
  if (auto id = body.find("id="); id != std::string_view::npos) {
    std::size_t end = id + 3;
    while (end < body.size() && space_at(body, end) == 0 && body[end] != ']') ++end;
    identity = body.substr(id + 3, end - id - 3);
  } else {
    const std::size_t first_space = find_space(body, 0);
    const std::size_t after = skip_space(body, first_space);
    if (after < body.size() && body[after] == '"') {
      const auto close = body.find('"', after + 1);
      identity = body.substr(after + 1, close == std::string_view::npos ? std::string_view::npos : close - after - 1);
    }
  }
  return std::to_string(indent) + "|" + std::string(role) + "|" + std::string(identity);
}

bool rows_equal(const TreeRow& a, const TreeRow& b) { return a.body == b.body && a.indent == b.indent; }

struct Reindex {
  std::uint64_t start = 0, end = 0;
  std::int64_t shift = 0;
};

struct Diff {
  std::vector<std::size_t> added, changed, removed;  // positions: new, new, old
  std::vector<Reindex> reindexed;
};

void pair_pending_rows(const std::vector<TreeRow>& old_rows, const std::vector<TreeRow>& new_rows,
                       std::vector<std::size_t>& deleted, std::vector<std::size_t>& inserted, Diff& diff) {
  std::vector<bool> used(deleted.size(), false);
  for (std::size_t n : inserted) {
    bool paired = false;
    for (std::size_t k = 0; k < deleted.size() && !paired; ++k) {
      if (used[k] || old_rows[deleted[k]].key != new_rows[n].key) continue;
      used[k] = true;
      paired = true;
    }
    (paired ? diff.changed : diff.added).push_back(n);
  }
  for (std::size_t k = 0; k < deleted.size(); ++k)
    if (!used[k]) diff.removed.push_back(deleted[k]);
  deleted.clear();
  inserted.clear();
}

std::variant<SinceStatus, Diff> compare_rows(const std::vector<TreeRow>& old_rows,
                                             const std::vector<TreeRow>& new_rows) {
  const std::size_t lo = old_rows.size(), ln = new_rows.size();
  std::size_t p = 0;
  while (p < lo && p < ln && rows_equal(old_rows[p], new_rows[p])) ++p;
  std::size_t s = 0;
  const std::size_t s_limit = std::min(lo, ln) - p;
  while (s < s_limit && rows_equal(old_rows[lo - 1 - s], new_rows[ln - 1 - s])) ++s;
  const std::size_t mo = lo - p - s, mn = ln - p - s;
  if (mo != 0 && mn > kMaxCompareCells / mo) return SinceStatus::diff_too_large;
  if (mo * mn > kMaxCompareCells) return SinceStatus::diff_too_large;

  // L[i][j]: the longest common run of middle rows i.. and j.., filled from
  // the ends.
  const std::size_t width = mn + 1;
  std::vector<std::uint32_t> L((mo + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return L[i * width + j]; };
  for (std::size_t i = mo; i-- > 0;)
    for (std::size_t j = mn; j-- > 0;)
      at(i, j) = rows_equal(old_rows[p + i], new_rows[p + j]) ? at(i + 1, j + 1) + 1
                                                              : std::max(at(i + 1, j), at(i, j + 1));

  enum class Op { equal, del, ins };
  struct Step {
    Op op;
    std::size_t o = 0, n = 0;
  };
  std::vector<Step> steps;
  for (std::size_t k = 0; k < p; ++k) steps.push_back({Op::equal, k, k});
  std::size_t i = 0, j = 0;
  while (i < mo && j < mn) {
    if (rows_equal(old_rows[p + i], new_rows[p + j])) {
      steps.push_back({Op::equal, p + i, p + j});
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      steps.push_back({Op::del, p + i, 0});
      ++i;
    } else {
      steps.push_back({Op::ins, 0, p + j});
      ++j;
    }
  }
  for (; i < mo; ++i) steps.push_back({Op::del, p + i, 0});
  for (; j < mn; ++j) steps.push_back({Op::ins, 0, p + j});
  for (std::size_t k = 0; k < s; ++k) steps.push_back({Op::equal, lo - s + k, ln - s + k});

  Diff diff;
  std::vector<std::size_t> deleted, inserted;
  std::optional<Reindex> run;
  for (const auto& step : steps) {
    if (step.op == Op::del) {
      deleted.push_back(step.o);
      continue;
    }
    if (step.op == Op::ins) {
      inserted.push_back(step.n);
      continue;
    }
    pair_pending_rows(old_rows, new_rows, deleted, inserted, diff);
    const auto& o = old_rows[step.o];
    const auto& n = new_rows[step.n];
    if (!o.has_index || !n.has_index) continue;
    const std::int64_t shift = static_cast<std::int64_t>(n.index - o.index);
    if (run && shift != 0 && shift == run->shift) {
      run->end = o.index;
      continue;
    }
    if (run) diff.reindexed.push_back(*run);
    run.reset();
    if (shift != 0) run = Reindex{o.index, o.index, shift};
  }
  pair_pending_rows(old_rows, new_rows, deleted, inserted, diff);
  if (run) diff.reindexed.push_back(*run);
  return diff;
}

std::string signed_text(std::int64_t v) { return std::to_string(v); }

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t ui_tree_hash(std::string_view text) {
  std::string data(text);
  data.push_back(static_cast<char>(0xFF));
  // Keys 0: the initial state is the constants alone.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  const std::size_t n = data.size(), whole = n - n % 8;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | byte(i + static_cast<std::size_t>(k));
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= byte(i) << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

UiTreeRevisionRegistry::UiTreeRevisionRegistry(std::shared_ptr<RevisionStore> published)
    : published_(std::move(published)) {}

std::uint64_t UiTreeRevisionRegistry::next_revision() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const std::uint64_t now = micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
  last_revision_ = std::max(now, last_revision_ + 1);
  return last_revision_;
}

std::uint64_t UiTreeRevisionRegistry::record(WindowRef window, const ReadShape& shape, std::uint64_t tree_hash,
                                             const std::optional<std::string>& snapshot_id) {
  std::lock_guard lock(mu_);
  ++use_counter_;
  auto found = windows_.find(window);
  if (found == windows_.end()) {
    Entry fresh;
    fresh.revision = next_revision();
    found = windows_.emplace(window, std::move(fresh)).first;
  }
  Entry& e = found->second;
  e.last_used = use_counter_;
  auto same = std::find_if(e.shapes.begin(), e.shapes.end(), [&](const Shape& s) { return s.shape == shape; });
  if (same != e.shapes.end()) {
    const bool changed = same->tree_hash != tree_hash;
    e.shapes.erase(same);
    if (changed) e.revision = next_revision();
  } else if (e.shapes.size() >= 4) {
    e.shapes.erase(e.shapes.begin());
  }
  e.shapes.push_back(Shape{shape, tree_hash});
  if (snapshot_id && std::find(e.snapshot_ids.begin(), e.snapshot_ids.end(), *snapshot_id) == e.snapshot_ids.end()) {
    if (e.snapshot_ids.size() >= 8) e.snapshot_ids.erase(e.snapshot_ids.begin());
    e.snapshot_ids.push_back(*snapshot_id);
  }
  const std::uint64_t revision = e.revision;
  while (windows_.size() > 64) {
    auto oldest = windows_.begin();
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    windows_.erase(oldest);
  }
  if (published_) published_->record_read(window, revision, snapshot_id.value_or(std::string()));
  return revision;
}

std::optional<std::uint64_t> UiTreeRevisionRegistry::revision(WindowRef window) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second.revision;
}

std::optional<WindowRef> UiTreeRevisionRegistry::window_of_snapshot(std::string_view snapshot_id) {
  std::lock_guard lock(mu_);
  for (const auto& [window, e] : windows_)
    if (std::find(e.snapshot_ids.begin(), e.snapshot_ids.end(), snapshot_id) != e.snapshot_ids.end()) return window;
  return std::nullopt;
}

std::shared_ptr<RevisionStore> process_revision_store() {
  static const auto store = std::make_shared<RevisionStore>();
  return store;
}

UiTreeRevisionRegistry& process_ui_tree_revisions() {
  static UiTreeRevisionRegistry registry(process_revision_store());
  return registry;
}

RenderedTreeStore::RenderedTreeStore(Now now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point RenderedTreeStore::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool RenderedTreeStore::stale(const RenderedTreeRecord& r, std::chrono::steady_clock::time_point now) const {
  return now - r.taken_at > kStaleAfter;
}

std::optional<RenderedTreeRecord> RenderedTreeStore::find_latest_baseline(
    const RenderedTreeRead& read, const std::optional<std::string>& current_snapshot) {
  const auto t = now();
  std::lock_guard lock(mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (!same_window(it->read, read) || !(it->read.shape == read.shape)) continue;
    if (current_snapshot && it->snapshot_id == *current_snapshot) continue;
    if (stale(*it, t)) continue;
    return *it;
  }
  return std::nullopt;
}

std::optional<RenderedTreeRecord> RenderedTreeStore::find(std::string_view snapshot_id) {
  const auto t = now();
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const RenderedTreeRecord& r) { return stale(r, t); });
  for (const auto& r : records_)
    if (r.snapshot_id == snapshot_id) return r;
  return std::nullopt;
}

void RenderedTreeStore::record(const RenderedTreeRead& read, const std::string& snapshot_id, const std::string& tree) {
  const auto t = now();
  std::lock_guard lock(mu_);
  const bool blank = skip_space(tree, 0) == tree.size();
  const bool known = std::any_of(records_.begin(), records_.end(),
                                 [&](const RenderedTreeRecord& r) { return r.snapshot_id == snapshot_id; });
  // A blank re-read never replaces a tree kept under the same id.
  if (blank && known) return;
  std::erase_if(records_, [&](const RenderedTreeRecord& r) { return r.snapshot_id == snapshot_id; });
  records_.push_back(RenderedTreeRecord{read, snapshot_id, tree, t});
  for (;;) {
    const auto of_window = std::count_if(records_.begin(), records_.end(),
                                         [&](const RenderedTreeRecord& r) { return same_window(r.read, read); });
    if (of_window <= static_cast<std::ptrdiff_t>(kMaxWindowRecords)) break;
    records_.erase(std::find_if(records_.begin(), records_.end(),
                                [&](const RenderedTreeRecord& r) { return same_window(r.read, read); }));
  }
  while (records_.size() > kMaxRecords) records_.pop_front();
}

std::size_t RenderedTreeStore::size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

RenderedTreeStore& process_rendered_tree_store() {
  static RenderedTreeStore store;
  return store;
}

std::vector<TreeRow> split_tree_rows(std::string_view text) {
  std::vector<TreeRow> rows;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t lead = skip_space(line, 0);
    if (line.substr(lead, 2) == "- ") {
      TreeRow row;
      row.indent = lead;
      row.row_text = std::string(line.substr(lead + 2));
      row.body = row.row_text;
      if (!row.row_text.empty() && row.row_text.front() == '[') {
        const auto close = row.row_text.find(']', 1);
        if (close != std::string::npos) {
          if (auto index = row_index(std::string_view(row.row_text).substr(1, close - 1))) {
            row.has_index = true;
            row.index = *index;
            row.body = row.row_text.substr(skip_space(row.row_text, close + 1));
          }
        }
      }
      row.key = row_key(row.indent, row.body);
      rows.push_back(std::move(row));
    } else if (lead != line.size() && !rows.empty()) {
      rows.back().body += "\n" + std::string(line);
      rows.back().row_text += "\n" + std::string(line);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return rows;
}

std::optional<std::uint64_t> highest_row_index(const std::vector<TreeRow>& rows) {
  std::optional<std::uint64_t> best;
  for (const auto& r : rows)
    if (r.has_index && (!best || r.index > *best)) best = r.index;
  return best;
}

std::string_view since_status_word(SinceStatus status) {
  switch (status) {
    case SinceStatus::no_snapshot: return "no_snapshot";
    case SinceStatus::no_baseline: return "no_baseline";
    case SinceStatus::unknown_snapshot: return "unknown_snapshot";
    case SinceStatus::other_window: return "other_window";
    case SinceStatus::view_changed: return "view_changed";
    case SinceStatus::diff_too_large: return "diff_too_large";
    case SinceStatus::too_much_changed: return "too_much_changed";
  }
  return "unknown_snapshot";
}

std::string_view since_status_reason(SinceStatus status) {
  switch (status) {
    case SinceStatus::no_snapshot: return "this read produced no snapshot to compare against";
    case SinceStatus::no_baseline: return "no earlier read of this window with the same query, max_elements and max_depth";
    case SinceStatus::unknown_snapshot: return "unknown or expired snapshot_id";
    case SinceStatus::other_window: return "that snapshot belongs to a different window";
    case SinceStatus::view_changed: return "query, max_elements or max_depth differ from that snapshot's read";
    case SinceStatus::diff_too_large: return "the trees are too large to compare";
    case SinceStatus::too_much_changed: return "most of the tree changed";
  }
  return "";
}

SinceOutcome since_change_report(RenderedTreeStore& store, const std::string& since,
                                 const std::optional<std::string>& current_snapshot, const RenderedTreeRead& read,
                                 const std::string& tree, bool truncated, const FocusedElementSource& focused) {
  std::string lowered = since;
  for (auto& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string baseline_id;
  if (lowered == "latest") {
    auto latest = store.find_latest_baseline(read, current_snapshot);
    if (!latest) return {since, SinceStatus::no_baseline};
    if (!current_snapshot) return {latest->snapshot_id, SinceStatus::no_snapshot};
    baseline_id = latest->snapshot_id;
  } else {
    if (!current_snapshot) return {since, SinceStatus::no_snapshot};
    baseline_id = since;
  }
  auto baseline = store.find(baseline_id);
  if (!baseline) return {baseline_id, SinceStatus::unknown_snapshot};
  if (!same_window(baseline->read, read)) return {baseline_id, SinceStatus::other_window};
  if (!(baseline->read.shape == read.shape)) return {baseline_id, SinceStatus::view_changed};

  const auto old_rows = split_tree_rows(baseline->tree);
  const auto new_rows = split_tree_rows(tree);
  auto compared = compare_rows(old_rows, new_rows);
  if (auto* status = std::get_if<SinceStatus>(&compared)) return {baseline_id, *status};
  const Diff& diff = std::get<Diff>(compared);

  std::uint64_t size = 0;
  for (auto n : diff.added) size += new_rows[n].row_text.size() + 3;
  for (auto n : diff.changed) size += new_rows[n].row_text.size() + 3;
  for (auto o : diff.removed) size += old_rows[o].row_text.size() + 3;
  if (size * 100 > static_cast<std::uint64_t>(tree.size()) * 60) return {baseline_id, SinceStatus::too_much_changed};

  const std::string& B = baseline_id;
  const std::string& S = *current_snapshot;
  TreeChangeReport report;
  report.added = diff.added.size();
  report.changed = diff.changed.size();
  report.removed = diff.removed.size();
  if (report.added + report.changed + report.removed == 0) {
    if (focused) report.focused_element = focused();
    report.text = "no change since " + B +
                  (report.focused_element ? "; focused element is " + *report.focused_element : std::string()) +
                  ". Rows and indices are as before; use snapshot_id " + S + " in element_tokens (" + S + ":N).";
  } else {
    std::string t = "since " + B + ": " + std::to_string(report.added) + " added, " + std::to_string(report.changed) +
                    " changed, " + std::to_string(report.removed) + " removed. Use element_tokens " + S +
                    ":N for + and ~ rows and unchanged rows; - ids are from " + B + ".\n";
    for (auto n : diff.added) t += "+ " + new_rows[n].row_text + "\n";
    for (auto n : diff.changed) t += "~ " + new_rows[n].row_text + "\n";
    for (auto o : diff.removed) t += "- " + old_rows[o].row_text + "\n";
    for (std::size_t k = 0; k < diff.reindexed.size() && k < kMaxReindexLines; ++k) {
      const auto& r = diff.reindexed[k];
      t += "reindexed: [" + std::to_string(r.start) + "-" + std::to_string(r.end) + "] -> [" +
           signed_text(static_cast<std::int64_t>(r.start) + r.shift) + "-" +
           signed_text(static_cast<std::int64_t>(r.end) + r.shift) + "]\n";
    }
    if (diff.reindexed.size() > kMaxReindexLines)
      t += "reindexed: more shifted ranges not listed; pass full_output or omit since for a fresh index.\n";
    while (!t.empty() && skip_space(t, t.size() - 1) == t.size()) t.pop_back();
    report.text = std::move(t);
  }
  for (auto n : diff.added)
    if (new_rows[n].has_index) report.indices.push_back(new_rows[n].index);
  for (auto n : diff.changed)
    if (new_rows[n].has_index) report.indices.push_back(new_rows[n].index);
  if (truncated)
    if (auto last = highest_row_index(new_rows))
      report.stop_note = "\nthis read stops at row [" + std::to_string(*last) +
                         "]: rows past it from a larger read are not in " + S;
  return {baseline_id, std::move(report)};
}

}  // namespace kiv::core
