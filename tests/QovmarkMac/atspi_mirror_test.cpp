// The copy of an application's tree: what must be read afresh before it is used, and what it
// drops.
#include "QovmarkMac/host/linux/atspi_mirror.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using QovmarkMac::host::AtspiMirror;
using QovmarkMac::host::AtspiNode;

AtspiNode node(std::vector<std::string> children, std::string name = "", std::uint64_t states = 0) {
    AtspiNode n;
    n.role = ATSPI_ROLE_PANEL;
    n.name = std::move(name);
    n.states = states;
    n.children = std::move(children);
    return n;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// root -> a -> (a1, a2), root -> b
AtspiMirror filled() {
    AtspiMirror m("/root");
    m.replace({{"/root", node({"/a", "/b"})},
               {"/a", node({"/a1", "/a2"})},
               {"/a1", node({}, "one")},
               {"/a2", node({}, "two")},
               {"/b", node({})}},
              m.stamp());
    return m;
}

TEST(AtspiMirror, ElementsTheTreeReachesButTheCopyLacksAreDue) {
    AtspiMirror m("/root");
    EXPECT_EQ(m.due(), std::vector<std::string>{"/root"});
    // The whole read left out an element whose children it did not list in full.
    m.replace({{"/root", node({"/a", "/b"})}, {"/b", node({"/b1"})}, {"/b1", node({})}}, m.stamp());
    EXPECT_EQ(m.due(), std::vector<std::string>{"/a"});
    m.update("/a", node({"/a1"}), m.stamp());
    EXPECT_EQ(m.due(), std::vector<std::string>{"/a1"});
    m.update("/a1", node({}), m.stamp());
    EXPECT_TRUE(m.due().empty());
    ASSERT_NE(m.find("/a1"), nullptr);
}

TEST(AtspiMirror, AWholeReadKeepsWhatItLeavesOut) {
    auto m = filled();
    // The application's list holds its own controls, not the page below /a.
    m.replace({{"/root", node({"/a", "/b"}, "renamed")}, {"/b", node({})}}, m.stamp());
    ASSERT_NE(m.find("/root"), nullptr);
    EXPECT_EQ(m.find("/root")->name, "renamed");
    ASSERT_NE(m.find("/a1"), nullptr);
    EXPECT_TRUE(m.due().empty());
}

TEST(AtspiMirror, ASignalledElementIsNotUsedUntilReadAgain) {
    auto m = filled();
    EXPECT_TRUE(m.due().empty());
    m.mark("/a1");
    EXPECT_EQ(m.find("/a1"), nullptr);
    EXPECT_EQ(m.due(), std::vector<std::string>{"/a1"});
    m.update("/a1", node({}, "renamed"), m.stamp());
    ASSERT_NE(m.find("/a1"), nullptr);
    EXPECT_EQ(m.find("/a1")->name, "renamed");
    EXPECT_TRUE(m.due().empty());
}

TEST(AtspiMirror, AMarkMadeAfterAReadWasSentOutlivesItsAnswer) {
    auto m = filled();
    m.mark("/a1");
    const auto sent = m.stamp();
    // The signal of a second change comes while the answer to the read is awaited.
    m.mark("/a1");
    m.update("/a1", node({}, "first change"), sent);
    EXPECT_EQ(m.find("/a1"), nullptr);
    EXPECT_EQ(m.due(), std::vector<std::string>{"/a1"});

    // The same for a whole read.
    const auto wholeSent = m.stamp();
    m.mark("/b");
    m.replace({{"/root", node({"/b"})}, {"/b", node({})}}, wholeSent);
    EXPECT_EQ(m.find("/a1"), nullptr);  // not listed, so its marks are not answered for
    EXPECT_EQ(m.find("/b"), nullptr);
    EXPECT_EQ(sorted(m.due()), (std::vector<std::string>{"/a1", "/b"}));
}

TEST(AtspiMirror, ASignalForAnElementNotYetHeldIsKept) {
    AtspiMirror m("/root");
    const auto sent = m.stamp();
    m.mark("/late");  // came while the whole read was answered
    m.replace({{"/root", node({"/late"})}, {"/late", node({}, "old")}}, sent);
    EXPECT_EQ(m.find("/late"), nullptr);
    EXPECT_EQ(m.due(), std::vector<std::string>{"/late"});

    // Marked and reached while unknown, it is read once.
    AtspiMirror u("/root");
    u.replace({{"/root", node({"/new"})}}, u.stamp());
    u.mark("/new");
    EXPECT_EQ(u.due(), std::vector<std::string>{"/new"});
}

TEST(AtspiMirror, ElementsThatSendNoSignalsAreReadEachTime) {
    const std::uint64_t manages = std::uint64_t{1} << ATSPI_STATE_MANAGES_DESCENDANTS;
    const std::uint64_t transient = std::uint64_t{1} << ATSPI_STATE_TRANSIENT;
    AtspiNode document = node({"/list", "/tip", "/plain"});
    document.role = ATSPI_ROLE_DOCUMENT_WEB;
    AtspiMirror m("/document");
    m.replace({{"/document", document},
               {"/list", node({}, "", manages)},
               {"/tip", node({}, "", transient)},
               {"/plain", node({})}},
              m.stamp());
    EXPECT_TRUE(m.due().empty());
    m.markUnsignalled();
    EXPECT_EQ(sorted(m.due()), (std::vector<std::string>{"/list", "/tip"}));
    // An element that no longer manages its descendants is followed by its signals again.
    m.update("/list", node({}), m.stamp());
    m.update("/tip", node({}, "", transient), m.stamp());
    m.markUnsignalled();
    EXPECT_EQ(m.due(), std::vector<std::string>{"/tip"});
}

TEST(AtspiMirror, ElementsWhoseChangesMayGoUnsignalledAreReadEachTime) {
    // A text that turns empty is not signalled, nor are many changes of a browser's own
    // controls: elements outside web documents, and inside them named ones of the roles whose
    // texts the probes match, are read again.
    struct Case {
        std::uint32_t role;
        std::string name;
        bool inDocument;
        bool due;
    };
    const Case cases[] = {
        {ATSPI_ROLE_PUSH_BUTTON, "Leave call", true, true},
        {ATSPI_ROLE_PUSH_BUTTON, "", true, false},
        {ATSPI_ROLE_TOGGLE_BUTTON, "Mute", true, true},
        {ATSPI_ROLE_STATIC, "Section 1", true, false},
        {ATSPI_ROLE_STATIC, "meet.google.com", false, true},
        {ATSPI_ROLE_PAGE_TAB, "Meet", false, true},
        {ATSPI_ROLE_PANEL, "", false, true},
    };
    for (const auto& c : cases) {
        AtspiMirror m("/root");
        AtspiNode n = node({}, c.name);
        n.role = c.role;
        AtspiNode document = node({"/e"});
        document.role = ATSPI_ROLE_DOCUMENT_WEB;
        m.replace({{"/root", node({c.inDocument ? "/document" : "/e"})},
                   {"/document", document},
                   {"/e", n}},
                  m.stamp());
        m.prune();
        m.markUnsignalled();
        const auto due = m.due();
        EXPECT_EQ(std::find(due.begin(), due.end(), "/e") != due.end(), c.due)
            << c.role << ' ' << c.name;
    }
}

TEST(AtspiMirror, WhatAWholeReadJustListedIsNotReadAgain) {
    AtspiMirror m("/root");
    m.replace({{"/root", node({"/listed", "/left"})}, {"/listed", node({})}}, m.stamp());
    m.update("/left", node({}), m.stamp());
    m.markUnsignalled(true);
    EXPECT_EQ(m.due(), std::vector<std::string>{"/left"});
}

// root -> (button "Back", document -> (button "Leave call", static "x"))
AtspiMirror browser() {
    AtspiNode back = node({}, "Back");
    back.role = ATSPI_ROLE_PUSH_BUTTON;
    AtspiNode document = node({"/leave", "/text"});
    document.role = ATSPI_ROLE_DOCUMENT_WEB;
    AtspiNode leave = node({}, "Leave call");
    leave.role = ATSPI_ROLE_PUSH_BUTTON;
    AtspiMirror m("/root");
    m.replace({{"/root", node({"/back", "/document"})},
               {"/back", back},
               {"/document", document},
               {"/leave", leave},
               {"/text", node({}, "x")}},
              m.stamp());
    return m;
}

TEST(AtspiMirror, BetweenReadsOfTheControlsOnlyTheDocumentsUnsignalledElementsAreRead) {
    auto m = browser();
    m.markUnsignalledInDocuments();
    EXPECT_EQ(m.due(), std::vector<std::string>{"/leave"});
    auto all = browser();
    all.markUnsignalled();
    EXPECT_EQ(sorted(all.due()), (std::vector<std::string>{"/back", "/leave", "/root"}));
}

TEST(AtspiMirror, ASignalOutsideTheDocumentsCallsForTheControlsToBeRead) {
    struct Case {
        std::string path;
        bool outside;
    };
    const Case cases[] = {
        {"/root", true},     {"/back", true},
        {"/document", true}, {"/unheld", true},  // not known yet: it may be anywhere
        {"/leave", false},   {"/text", false},
    };
    for (const auto& c : cases) {
        auto m = browser();
        EXPECT_FALSE(m.takeOutsideSignalled());
        m.mark(c.path);
        EXPECT_EQ(m.takeOutsideSignalled(), c.outside) << c.path;
        EXPECT_FALSE(m.takeOutsideSignalled()) << c.path;
    }
}

TEST(AtspiMirror, AnElementMovedOutOfTheDocumentCountsAsAControl) {
    auto m = browser();
    m.markUnsignalledInDocuments();
    EXPECT_EQ(m.due(), std::vector<std::string>{"/leave"});
    AtspiNode leave = node({}, "Leave call");
    leave.role = ATSPI_ROLE_PUSH_BUTTON;
    AtspiNode document = node({"/text"});
    document.role = ATSPI_ROLE_DOCUMENT_WEB;
    m.update("/leave", leave, m.stamp());
    m.update("/document", document, m.stamp());
    m.update("/root", node({"/back", "/document", "/leave"}), m.stamp());
    m.markUnsignalledInDocuments();
    EXPECT_TRUE(m.due().empty());
    m.mark("/leave");
    EXPECT_TRUE(m.takeOutsideSignalled());
}

TEST(AtspiMirror, AnElementReadUnderTheControlsCountsAsOneAndOneInADocumentDoesNot) {
    auto m = browser();
    AtspiNode document = node({"/leave", "/text", "/inner"});
    document.role = ATSPI_ROLE_DOCUMENT_WEB;
    m.update("/document", document, m.stamp());
    m.update("/root", node({"/back", "/document", "/bar"}), m.stamp());
    // Each read after the controls were found with it listed but not yet held.
    const std::pair<const char*, std::vector<std::string>> reads[] = {
        {"/bar", {"/menu"}}, {"/menu", {}}, {"/inner", {}}};
    for (const auto& [path, children] : reads) {
        m.markUnsignalledInDocuments();
        m.update(path, node(children), m.stamp());
    }
    m.takeOutsideSignalled();
    m.markUnsignalled();
    const auto due = m.due();
    EXPECT_NE(std::find(due.begin(), due.end(), "/bar"), due.end());
    EXPECT_NE(std::find(due.begin(), due.end(), "/menu"), due.end());
    EXPECT_EQ(std::find(due.begin(), due.end(), "/inner"), due.end());
    m.mark("/inner");
    EXPECT_FALSE(m.takeOutsideSignalled());
    m.mark("/menu");
    EXPECT_TRUE(m.takeOutsideSignalled());
}

TEST(AtspiMirror, ANamedElementDueOnlyForItsTextsIsReadForThem) {
    auto m = browser();
    m.markUnsignalled();
    EXPECT_TRUE(m.textsOnly("/leave"));
    EXPECT_FALSE(m.textsOnly("/back"));  // outside the documents: everything may change
    m.updateTexts("/leave", "", "Leave", m.stamp());
    const AtspiNode* leave = m.find("/leave");
    ASSERT_NE(leave, nullptr);
    EXPECT_EQ(leave->role, ATSPI_ROLE_PUSH_BUTTON);
    EXPECT_EQ(leave->name, "");
    EXPECT_EQ(leave->description, "Leave");

    // A signal, before or after, calls for the whole element, and so does a state that
    // goes unsignalled.
    auto after = browser();
    after.markUnsignalledInDocuments();
    after.mark("/leave");
    EXPECT_FALSE(after.textsOnly("/leave"));
    auto before = browser();
    before.mark("/leave");
    before.markUnsignalledInDocuments();
    EXPECT_FALSE(before.textsOnly("/leave"));
    auto transient = browser();
    AtspiNode tip = node({}, "Leave call", std::uint64_t{1} << ATSPI_STATE_TRANSIENT);
    tip.role = ATSPI_ROLE_PUSH_BUTTON;
    transient.update("/leave", tip, transient.stamp());
    transient.markUnsignalledInDocuments();
    EXPECT_FALSE(transient.textsOnly("/leave"));
}

TEST(AtspiMirror, ASignalOfChildrenCallsForTheChildrenOnlyUnlessMoreIsDue) {
    // The marks made on "/leave" (a named button in the document), "/text" (an unnamed element
    // of it) or on an element not held, in order: 'c' its children signalled, 't' its texts
    // signalled, 's' another change signalled, 'u' the unsignalled elements of the documents
    // marked.
    struct Case {
        std::string marks;
        std::string path;
        bool childrenOnly;
        bool textsOnly;
    };
    const Case cases[] = {
        {"c", "/leave", true, false},   {"cc", "/leave", true, false},
        {"cs", "/leave", false, false}, {"sc", "/leave", false, false},
        {"cu", "/leave", false, false}, {"uc", "/leave", false, false},
        {"u", "/leave", false, true},   {"c", "/unheld", false, false},
        {"t", "/leave", false, true},   {"t", "/text", false, true},
        {"tt", "/text", false, true},   {"tu", "/leave", false, true},
        {"ut", "/leave", false, true},  {"tc", "/leave", false, false},
        {"ct", "/leave", false, false}, {"ts", "/leave", false, false},
        {"st", "/leave", false, false}, {"t", "/unheld", false, false},
    };
    for (const auto& c : cases) {
        auto m = browser();
        for (char k : c.marks) {
            if (k == 'c') m.markChildren(c.path);
            if (k == 't') m.markTexts(c.path);
            if (k == 's') m.mark(c.path);
            if (k == 'u') m.markUnsignalledInDocuments();
        }
        EXPECT_EQ(m.childrenOnly(c.path), c.childrenOnly) << c.marks << ' ' << c.path;
        EXPECT_EQ(m.textsOnly(c.path), c.textsOnly) << c.marks << ' ' << c.path;
    }

    // The fresh children keep the rest of the element; those not held yet are read next, and a
    // signal that came while the answer was awaited outlives it.
    auto m = browser();
    m.markChildren("/document");
    const auto sent = m.stamp();
    m.markChildren("/document");
    m.updateChildren("/document", {"/leave", "/text", "/speaking"}, sent);
    EXPECT_EQ(m.find("/document"), nullptr);
    m.updateChildren("/document", {"/leave", "/text", "/speaking"}, m.stamp());
    const AtspiNode* document = m.find("/document");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->role, ATSPI_ROLE_DOCUMENT_WEB);
    EXPECT_EQ(document->children, (std::vector<std::string>{"/leave", "/text", "/speaking"}));
    EXPECT_EQ(m.due(), std::vector<std::string>{"/speaking"});

    // A child found gone calls for its parent's children, or for all of it if more was due.
    auto gone = browser();
    gone.erase("/text");
    EXPECT_TRUE(gone.childrenOnly("/document"));
    auto named = browser();
    named.markUnsignalledInDocuments();
    ASSERT_TRUE(named.textsOnly("/leave"));
    AtspiNode leave = node({"/icon"}, "Leave call");
    leave.role = ATSPI_ROLE_PUSH_BUTTON;
    named.update("/leave", leave, named.stamp());
    named.update("/icon", node({}), named.stamp());
    named.markUnsignalledInDocuments();
    named.erase("/icon");
    EXPECT_FALSE(named.textsOnly("/leave"));
    EXPECT_FALSE(named.childrenOnly("/leave"));
}

TEST(AtspiMirror, WhatTheRootNoLongerReachesIsDropped) {
    auto m = filled();
    m.mark("/a2");
    m.update("/root", node({"/b"}), m.stamp());
    m.prune();
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.find("/a"), nullptr);
    EXPECT_TRUE(m.due().empty());  // the mark went with its element
    // Brought back under the root, it is unknown again and read.
    m.update("/root", node({"/b", "/a"}), m.stamp());
    EXPECT_EQ(m.due(), std::vector<std::string>{"/a"});
}

TEST(AtspiMirror, ACycleOrATwiceListedChildIsWalkedOnce) {
    AtspiMirror m("/root");
    m.replace({{"/root", node({"/a", "/a"})}, {"/a", node({"/root", "/x"})}}, m.stamp());
    EXPECT_EQ(m.due(), std::vector<std::string>{"/x"});
    m.prune();
    EXPECT_EQ(m.size(), 2u);
}

TEST(AtspiMirror, ElementsThatCouldNotBeReadAreLeftOutOfTheRound) {
    auto m = filled();
    m.mark("/a1");
    m.mark("/b");
    EXPECT_EQ(m.due({"/a1"}), std::vector<std::string>{"/b"});
    // It no longer exists, though the root still lists it: the root is read again.
    m.erase("/b");
    EXPECT_EQ(m.due({"/a1", "/b"}), std::vector<std::string>{"/root"});
    // The next time all are due.
    EXPECT_EQ(sorted(m.due()), (std::vector<std::string>{"/a1", "/b", "/root"}));
}

// A reader's note on an element's children lasts exactly as long as the children it was made of.
TEST(AtspiMirror, TheReadersNoteOnChildrenGoesWhenTheyChange) {
    const auto noted = [](AtspiMirror& m, const std::string& path) {
        AtspiMirror::Held* held = m.hold(path);
        if (!held) return;
        held->childIDs = {7, 8};
        held->numbering = 3;
    };
    struct Case {
        const char* change;
        std::function<void(AtspiMirror&)> apply;
        bool kept;
    };
    const Case cases[] = {
        {"read again as it was",
         [](AtspiMirror& m) {
             m.update("/a", node({"/a1", "/a2"}), m.stamp());
         },
         true},
        {"renamed",
         [](AtspiMirror& m) {
             m.update("/a", node({"/a1", "/a2"}, "new"), m.stamp());
         },
         true},
        {"texts read", [](AtspiMirror& m) { m.updateTexts("/a", "new", "", m.stamp()); }, true},
        {"listed again as it was",
         [](AtspiMirror& m) {
             m.replace({{"/a", node({"/a1", "/a2"})}}, m.stamp());
         },
         true},
        {"a child more",
         [](AtspiMirror& m) {
             m.update("/a", node({"/a1", "/a2", "/a3"}), m.stamp());
         },
         false},
        {"children reordered",
         [](AtspiMirror& m) {
             m.updateChildren("/a", {"/a2", "/a1"}, m.stamp());
         },
         false},
        {"listed with fewer",
         [](AtspiMirror& m) {
             m.replace({{"/a", node({"/a1"})}}, m.stamp());
         },
         false},
        {"gone and back",
         [](AtspiMirror& m) {
             m.erase("/a");
             m.update("/a", node({"/a1", "/a2"}), m.stamp());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        auto m = filled();
        noted(m, "/a");
        c.apply(m);
        AtspiMirror::Held* held = m.hold("/a");
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->childIDs.empty(), !c.kept);
        EXPECT_EQ(held->numbering, c.kept ? 3u : 0u);
        EXPECT_EQ(&held->node, m.find("/a"));
    }
    // A marked element is held for no one until read again.
    auto m = filled();
    m.mark("/a");
    EXPECT_EQ(m.hold("/a"), nullptr);
}

}  // namespace
