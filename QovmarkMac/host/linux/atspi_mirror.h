#pragma once
// A copy of one application's accessibility tree, kept current between reads: a whole-tree read
// fills it, each signal of the application marks the element it names, and before the copy is
// used again the marked elements, those whose changes go unsignalled and any element the tree
// now reaches but the copy lacks are read afresh. Elements the root no longer reaches are dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace QovmarkMac::host {

// One element as AT-SPI describes it: role and state numbers as libatspi defines them.
struct AtspiNode {
    std::uint32_t role = 0;
    std::string name;
    std::string description;
    std::uint64_t states = 0;           // bit n: state n
    std::vector<std::string> children;  // object paths, in order
    bool operator==(const AtspiNode&) const = default;
};

class AtspiMirror {
  public:
    // An element as held, with a note its reader keeps on its children (the numbers it gave
    // them, and which numbering), dropped whenever the children change: a walk of a large page
    // then numbers each element's children once, not on every pass.
    struct Held {
        AtspiNode node;
        std::vector<std::uint64_t> childIDs;
        std::uint64_t numbering = 0;  // none
    };

    // `root`: the object path of the application element.
    explicit AtspiMirror(std::string root) : root_(std::move(root)) { unknown_[root_] = ""; }

    // A read answers for the marks made before it was sent (`sent`, the stamp then); a mark
    // made later may be of a change the answer does not hold, so it stays.
    std::uint64_t stamp() const { return marks_; }

    // What a whole-tree read gave, over what is held.
    void replace(std::unordered_map<std::string, AtspiNode> nodes, std::uint64_t sent);
    // The application signalled a change of the element at `path`.
    void mark(const std::string& path);
    // It signalled that only the element's children changed, as a live page's do all the time:
    // they alone are read again, unless more of it is due.
    void markChildren(const std::string& path);
    // It signalled that its name, description or text changed, as a call's clock does each
    // second: its texts alone are read again, unless more of it is due.
    void markTexts(const std::string& path);
    // Marks the elements whose changes the application does not signal: those that manage
    // their descendants (no child signals), transient ones (no property or state signals),
    // named ones of the roles the probes tell apart by name, whose texts may turn empty, and
    // all those outside web documents; with `listFresh`, not those the whole read just listed.
    // Answers how many marks it made.
    std::size_t markUnsignalled(bool listFresh = false);
    // The same less every element outside web documents, for a reading that leaves those to
    // a later whole read.
    std::size_t markUnsignalledInDocuments();
    // Whether an element outside web documents, a document's own element or one the copy
    // does not hold signalled since the last call.
    bool takeOutsideSignalled() { return std::exchange(outsideSignalled_, false); }
    // A fresh read of one element.
    Held& update(const std::string& path, AtspiNode node, std::uint64_t sent);
    // Whether only the texts of a due element need reading: it is due only because a text
    // that turns empty goes unsignalled.
    bool textsOnly(const std::string& path) const;
    // A fresh read of those texts.
    void updateTexts(const std::string& path, std::string name, std::string description,
                     std::uint64_t sent);
    // Whether only the children of a due element need reading.
    bool childrenOnly(const std::string& path) const;
    // A fresh read of those children.
    void updateChildren(const std::string& path, std::vector<std::string> children,
                        std::uint64_t sent);
    // The element no longer exists; its parent's children are marked.
    void erase(const std::string& path);

    // What to read before the copy is used: the marked elements and the unknown ones that held
    // elements list, less `skipped`.
    std::vector<std::string> due(const std::unordered_set<std::string>& skipped = {});
    // Drops what the root no longer reaches; nothing unless the structure changed.
    void prune();

    // The element when it is known and not marked.
    const AtspiNode* find(const std::string& path) const;
    // The same with its reader's note.
    Held* hold(const std::string& path);
    std::size_t size() const { return nodes_.size(); }
    std::size_t marked() const { return marked_.size(); }

  private:
    template <class Visit>
    void reach(Visit&& visit) const;
    void classify(const std::string& path, const AtspiNode& node);
    // Keeps a fresh read of an element, noting whether the tree's shape or roles changed.
    Held& store(const std::string& path, AtspiNode node);
    // Marks an unsignalled element; for its texts only when nothing else marked it.
    void markUnsignalledTexts(const std::string& path);
    // The elements the root reaches without entering a web document.
    void findOutside();

    std::string root_;
    std::unordered_map<std::string, Held> nodes_;
    std::unordered_map<std::string, std::uint64_t> marked_;  // with the stamp of the mark
    std::uint64_t marks_ = 0;
    std::unordered_set<std::string> unsignalled_;
    std::unordered_set<std::string> textsOnly_;  // those unsignalled only for their texts
    // Marked for their texts only: unsignalled ones of those, or signalled for their texts.
    std::unordered_set<std::string> textMarks_;
    std::unordered_set<std::string> listed_;    // by the last whole read
    std::unordered_set<std::string> outside_;   // reached without entering a web document
    std::unordered_set<std::string> watched_;   // and the documents' own elements
    std::unordered_set<std::string> frontier_;  // listed by those but not held
    // Marked for their children only.
    std::unordered_set<std::string> childMarks_;
    bool outsideSignalled_ = false;
    // Children or roles changed since those sets were found, of an element they hold or list:
    // a live page's changes inside its documents leave them as they are.
    bool outsideStale_ = true;
    // Elements listed as children but not held, with the element that listed them ("" for the
    // root).
    std::unordered_map<std::string, std::string> unknown_;
    // Children lists changed since the last prune.
    bool unpruned_ = true;
};

}  // namespace QovmarkMac::host
