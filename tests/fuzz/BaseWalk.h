#pragma once
// How the news gateway reads a message base, for the base fuzz targets: the
// cursor walk with every field, the header summaries of the overview and
// the number lookups of article ranges. A damaged base may refuse to open
// and a damaged message may be unreadable; neither may crash, hang or make
// the walk disagree with the record count.
#include <string>

#include "FuzzUtil.h"
#include "comp/kwFTN/bases/FTNDataSet.h"
#include "platform/Error.h"

namespace corvane::fuzz {

inline void WalkBase(TFTNDataSet& set) {
  try {
    set.Open();
  } catch (const TCorvaneError& e) {
    Require(e.Kind() == ErrorKind::kCorruption || e.Kind() == ErrorKind::kNotFound,
            "a base that cannot open reported as something else than damage");
    return;
  }
  const int count = set.RecordCount();
  Require(count >= 0, "a negative record count");
  int seen = 0;
  for (set.First(); !set.Eof(); set.Next()) {
    Require(++seen <= count, "the cursor walks past the record count");
    Require(set.RecNo() == seen, "the cursor is not where the walk is");
    Require((set.ActiveRecord() != nullptr) == set.RecordError().empty(), "a record that is neither read nor damaged");
    for (const TFieldDef& f : set.Fields()) (void)set.FieldAsString(f.name);
  }
  Require(seen == count, "the walk misses records");
  for (set.Last(); !set.Bof(); set.Prior()) Require(--seen >= 0, "the backward walk passes the first record");
  TMsgHeaderInfo info;
  info.load_text = true;
  for (int i = 0; i < count; ++i) {
    std::string error;
    (void)set.ReadMsgHeader(i, info, &error);
    const uint32_t no = set.GetMsgNo(i);
    if (no == 0) continue;
    const int at = set.IndexOfMsgNo(no);
    Require(at < 0 || set.GetMsgNo(at) == no, "a number lookup lands on another number");
    if (set.FindByMsgNom(no)) Require(set.GetMsgNo(set.RecNo() - 1) == no, "the cursor found another number");
    (void)set.IndexOfMsgNo(no + 1, true);
  }
  (void)set.SameContentOnDisk();
  (void)set.FilesChanged();
  set.Close();
}

}  // namespace corvane::fuzz
