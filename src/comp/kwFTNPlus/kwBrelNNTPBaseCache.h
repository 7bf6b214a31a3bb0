#pragma once
// Message bases shared by the news sessions of one server.
//
// A session that selects a group gets the area's TSharedNewsBase: the base
// opened once, as its files were at that moment, and kept while they stay
// unchanged. Sessions read messages through it under its lock (a data set
// has one cursor) and share what is built from it on first use, once per
// way of rendering (charset, name delimiter, header encoding):
//   - the overview lines, in chunks of kOverviewChunk articles;
//   - the Message-ID index, made from those lines.
// When the tosser appends, packs or renumbers, the next GROUP opens the base
// anew; files only rewritten with the same bytes keep the base and its lines. Sessions still holding
// the old one keep the view they had until a message of it cannot be read
// any more (a linker rewrote its header, a packer moved it); then they take
// the new one and read again. A base opened while the tosser appends shows
// only the messages whose index entry and frame are complete.
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "comp/kwFTN/bases/FTNDataSet.h"
#include "comp/kwFTNPlus/OverviewStore.h"
#include "comp/kwFTNPlus/kwBrelNNTPArticle.h"
#include "text/Recode.h"

namespace corvane {

// The article fields of a data set's current record, recoded for a client
// from the message's own charset.
TFTNArticleSource ArticleSourceOf(const TFTNDataSet& base, TTranslitMode mode);
// The same from a header read. With the text loaded, a text that recodes
// byte for byte stays as stored (TextTable); without it, no Text but its
// size and line count. The texts are moved out of `info`, not copied.
TFTNArticleSource ArticleSourceOf(TMsgHeaderInfo& info, TTranslitMode mode);

// Overview lines of consecutive articles.
struct TOverviewChunk {
  int first = 0;                  // index of the first article
  std::vector<uint32_t> numbers;  // article number of each article
  // Article k's line with its "\r\n" is text[offsets[k], offsets[k + 1]);
  // it is empty for a message that cannot be read. Lines begin with the
  // article number, so they are ready to send: no dot to stuff.
  std::vector<uint32_t> offsets;
  std::string lines;      // the lines of a chunk built here
  std::string_view text;  // `lines`, or the lines of a file kept on disk

  int Count() const { return static_cast<int>(numbers.size()); }
  // The lines of articles [from, to) of this chunk (relative positions).
  std::string_view Lines(int from, int to) const { return text.substr(offsets[from], offsets[to] - offsets[from]); }
  size_t Bytes() const { return lines.capacity() + numbers.capacity() * 8 + sizeof *this; }
};

// Everything that shapes an overview line besides the message.
struct TOverviewStyle {
  TTranslitMode mode = tmKoi;
  char delimiter = '.';
  int headers_code = 0;
  std::string group;  // the newsgroup of the Xref field (one base may serve two)
  std::string Key() const {
    return std::to_string((static_cast<int>(mode) << 16) | (headers_code << 8) | static_cast<unsigned char>(delimiter)) +
           ' ' + group;
  }
};

class TSharedNewsBase {
 public:
  static constexpr int kOverviewChunk = 1024;

  // Opens the base; throws as TFTNDataSet::Open does. With a store, the
  // overview lines are taken from its files where they still hold for the
  // base, and kept there once built.
  TSharedNewsBase(TBaseType type, const std::string& path, std::shared_ptr<TOverviewStore> store = nullptr);
  ~TSharedNewsBase();
  TSharedNewsBase(const TSharedNewsBase&) = delete;
  TSharedNewsBase& operator=(const TSharedNewsBase&) = delete;

  // True when the base changed since it was opened. Files whose size or
  // time changed are judged by what the base says about itself (sizes, base
  // header, index): rewritten with the same bytes, they keep this view
  // and all that was built from it.
  bool FilesChanged() const;
  // True when the base's files were not there: an empty group.
  bool BaseMissing() const { return base_->BaseMissing(); }
  // Messages of the view: those up to the newest whose index entry and
  // frame are complete.
  int Count() const { return count_; }
  // Article number at a 0-based index; 0 when there is none.
  uint32_t MsgNo(int index);

  // Runs f(TFTNDataSet&) with the cursor locked; the data set reads raw
  // (base charset) text. Keep f short: other sessions wait for it.
  template <typename F>
  decltype(auto) Read(F&& f) {
    std::lock_guard<std::mutex> guard(cursor_mu_);
    return f(*base_);
  }

  // The chunk that holds article `index` (nullptr outside the base), built
  // on first use; valid as long as this object. While another thread builds
  // that chunk, this one builds the next missing chunk up to the one that
  // holds `ahead_until` instead of waiting idle.
  const TOverviewChunk* OverviewChunk(const TOverviewStyle& style, int index, const TBrelArticleRenderer& renderer,
                                      int ahead_until = -1);
  // True when the chunk that holds article `index` is ready.
  bool HasOverviewChunk(const TOverviewStyle& style, int index);
  // Builds the missing chunks from the one that holds `from` to the one that
  // holds `until`, in order, skipping those another thread builds: a second
  // builder for a long cold XOVER.
  void BuildAhead(const TOverviewStyle& style, int from, int until, const TBrelArticleRenderer& renderer);
  // Index of the newest article with this Message-ID (as its overview line
  // gives it), or -1. The first call builds the whole overview.
  int IndexOfMessageId(const TOverviewStyle& style, const std::string& message_id,
                       const TBrelArticleRenderer& renderer);

  // The References value of a message whose parent has this Message-ID:
  // the ancestors the base knows, oldest first, at most kMaxReferences,
  // ending with the parent. The first call reads every message's MSGID and
  // REPLY once for the base. `index`, when it is the place of the message
  // whose parent this is, saves looking the parent up.
  static constexpr int kMaxReferences = 20;
  std::string ReferencesOf(const std::string& parent_id, int index = -1);

  // Memory held by overview lines and identifier indexes.
  size_t CachedBytes() const { return cached_bytes_.load(std::memory_order_relaxed); }

 private:
  struct TSlot {
    std::atomic<const TOverviewChunk*> ready{nullptr};  // set once, then read without a lock
    std::unique_ptr<TOverviewChunk> owner;              // guarded by TOverview::mu
    bool claimed = false;                               // guarded by TOverview::mu
  };
  struct TOverview {
    explicit TOverview(size_t chunks) : slots(std::make_unique<TSlot[]>(chunks)) {}
    std::string key;                             // of its file in the store
    std::shared_ptr<const TOverviewFile> file;   // the lines taken from the store
    std::atomic<int> ready{0};                   // chunks ready
    std::atomic<bool> built_here{false};         // a chunk was built, not taken
    std::future<void> saving;                    // the store's copy being written
    std::mutex mu;
    std::condition_variable built;
    std::unique_ptr<TSlot[]> slots;
    std::mutex ids_mu;
    bool ids_built = false;
    std::unordered_map<std::string_view, int> ids;  // views into the chunks
  };
  TOverview& OverviewOf(const TOverviewStyle& style);
  // Takes the chunks the store's file still holds for this view.
  void LoadStored(TOverview& ov);
  // Publishes a chunk; the last one starts writing the store's copy.
  void Publish(TOverview& ov, int c, std::unique_ptr<TOverviewChunk> chunk);
  void Save(TOverview& ov);
  // Claims chunk c for this thread; false when it is built or claimed.
  bool Claim(TOverview& ov, int c);
  // Builds a claimed chunk and publishes it.
  const TOverviewChunk* BuildClaimed(TOverview& ov, int c, TTranslitMode mode, const TBrelArticleRenderer& renderer);
  std::unique_ptr<TOverviewChunk> BuildChunk(int chunk, TTranslitMode mode, const TBrelArticleRenderer& renderer);

  std::unique_ptr<TFTNDataSet> base_;
  std::shared_ptr<TOverviewStore> store_;
  std::string store_key_;  // base type and absolute path
  // Size and time of the base files as last found to hold this view.
  mutable std::mutex stamps_mu_;
  mutable std::vector<TFileStamp> stamps_;
  int count_ = 0;
  int chunks_ = 0;
  std::mutex cursor_mu_;          // the data set's cursor and its other non-const calls
  std::mutex overviews_mu_;
  std::map<std::string, std::unique_ptr<TOverview>> overviews_;
  // The identifiers of the References chains, built once under
  // parents_mu_, then read without a lock. Message k's own identifier (""
  // without a full MSGID) is parent_ids_[parent_ends_[2k-1], parent_ends_[2k])
  // and the one its REPLY names (or "") runs on to parent_ends_[2k + 1].
  // A table of open addressing finds the newest message with an identifier;
  // up_[k] is the message that k's parent identifier names, or -1.
  std::string_view OwnId(int k) const;
  std::string_view ParentId(int k) const;
  // The newest message whose own identifier is `id`, or -1.
  int FindId(std::string_view id) const;
  // Reads the identifiers of every message; those of the first messages
  // from `seed` when given (a file of the store that holds for them).
  void BuildParents(const TOverviewFile* seed = nullptr);
  // True when the lines of `file` hold although messages were appended
  // after them: no old message's parent identifier now names a new message
  // (its References would change).
  bool OldLinesStand(const TOverviewFile& file) const;
  struct TIdSlot {
    size_t hash = 0;
    int32_t msg = -1;
  };
  std::mutex parents_mu_;
  std::atomic<bool> parents_built_{false};
  std::string parent_ids_;
  std::vector<uint32_t> parent_ends_;
  std::vector<TIdSlot> id_table_;
  std::vector<int32_t> up_;
  std::atomic<size_t> cached_bytes_{0};
  std::atomic<size_t> line_size_hint_{160};  // bytes per overview line, as last seen
};

// The shared bases of one news server, by base type and path.
class TNewsBaseCache {
 public:
  // Overview memory above which bases no session uses are let go.
  static constexpr size_t kDefaultBudget = size_t{512} << 20;

  explicit TNewsBaseCache(size_t budget = kDefaultBudget) : budget_(budget) {}

  // Keeps the overview lines of the bases in this folder from now on
  // ("" : nowhere). Bases opened before keep their store.
  void SetStoreFolder(const std::string& folder);

  // The area's shared base, opened anew when its files changed since it was
  // opened. Throws when the base cannot be opened.
  std::shared_ptr<TSharedNewsBase> Acquire(TBaseType type, const std::string& path);
  // True the first time a base is found missing, until it is found again:
  // the absence is logged once per area, not once per session or GROUP.
  bool FirstReportOfMissing(TBaseType type, const std::string& path);

 private:
  void Trim(const std::string& keep);  // mu_ held

  struct TSlot {
    std::shared_ptr<TSharedNewsBase> base;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, TSlot> slots_;
  std::unordered_set<std::string> reported_missing_;
  std::shared_ptr<TOverviewStore> store_;
  uint64_t clock_ = 0;
  size_t budget_;
};

}  // namespace corvane
