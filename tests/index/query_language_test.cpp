// How typed queries are read: the tree a query becomes, whatever the user typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "index/query_language.h"

using namespace kx::index;

namespace {

// The tree in a compact form: words as typed, phrases in quotes, groups in brackets.
std::string shape(const QueryNode& n) {
  using K = QueryNode::Kind;
  auto list = [&](const char* head) {
    std::string out = std::string(head) + "(";
    for (size_t i = 0; i < n.parts.size(); ++i) out += (i ? " " : "") + shape(n.parts[i]);
    return out + ")";
  };
  switch (n.kind) {
    case K::Word:
      return n.words[0];
    case K::Phrase: {
      std::string out = "\"";
      for (size_t i = 0; i < n.words.size(); ++i) out += (i ? " " : "") + n.words[i];
      return out + "\"";
    }
    case K::All:
      return list("UND");
    case K::Any:
      return list("ODER");
    case K::Not:
      return list("NICHT");
    case K::Near:
      return list(("NAHE/" + std::to_string(n.distance)).c_str());
  }
  return "?";
}

TEST(QueryLanguage, TypedQueriesAreReadInTheMostLikelyWay) {
  const struct {
    const char* typed;
    const char* tree;  // "" = nothing to look for
  } cases[] = {
      {"drucker", "drucker"},
      {"datei öffnen", "UND(datei öffnen)"},
      {"\"Datei öffnen\"", "\"Datei öffnen\""},
      {"\"Datei öffnen", "\"Datei öffnen\""},  // the closing quote forgotten
      {"\"drucker\"", "drucker"},
      {"\"\" drucker", "drucker"},
      {"-\"\" drucker", "drucker"},
      {"drucker -netzwerk", "UND(drucker NICHT(netzwerk))"},
      {"drucker NICHT netzwerk", "UND(drucker NICHT(netzwerk))"},
      {"drucker NOT \"lokales netz\"", "UND(drucker NICHT(\"lokales netz\"))"},
      {"drucker -(netz ODER wlan)", "UND(drucker NICHT(ODER(netz wlan)))"},
      {"drucker - netzwerk", "UND(drucker netzwerk)"},  // a minus alone is nothing
      {"rechnung-2024", "rechnung-2024"},             // a hyphen inside a word is part of it
      {"drucker ODER scanner", "ODER(drucker scanner)"},
      {"drucker OR scanner | kopierer", "ODER(drucker scanner kopierer)"},
      {"drucker oder scanner", "UND(drucker oder scanner)"},  // lower case is a word
      {"drucker UND scanner", "UND(drucker scanner)"},
      {"a b ODER c", "ODER(UND(a b) c)"},
      {"a (b ODER c)", "UND(a ODER(b c))"},
      {"a (b ODER c", "UND(a ODER(b c))"},  // the closing parenthesis forgotten
      {"a) b", "UND(a b)"},
      {"ODER a", "a"},
      {"a ODER", "a"},
      {"a ODER ODER b", "ODER(a b)"},
      {"a NICHT", "a"},
      {"NICHT NICHT a", "a"},
      {"a ODER -b", "a"},  // an either-or side that only excludes cannot be looked for
      {"a -(-b -c)", "a"},  // nor can the exclusion of a group that only excludes
      {"a -(b -c)", "UND(a NICHT(UND(b NICHT(c))))"},
      {"wort*", "wort"},
      {"* ***", ""},
      {"a NAHE/5 b", "NAHE/5(a b)"},
      {"a NEAR/3 \"b c\"", "NAHE/3(a \"b c\")"},
      {"a NAHE b", "NAHE/10(a b)"},
      {"a NAHE/999 b", "NAHE/50(a b)"},
      {"a nahe/5 b", "UND(a nahe/5 b)"},
      {"a NAHE/x b", "UND(a NAHE/x b)"},
      {"(a ODER b) NAHE/2 c", "UND(ODER(a b) c)"},  // nearness of a group: both must be there
      {"NAHE/2 a", "a"},
      {"-", ""},
      {"", ""},
      {"  ( ) \" \" | ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const Query q = parse_query(c.typed);
    EXPECT_EQ(q.root ? shape(*q.root) : std::string(), c.tree);
    EXPECT_TRUE(q.problem.empty()) << q.problem;
  }
}

TEST(QueryLanguage, OnlyExclusionsAreToldAndNeverMarked) {
  for (const char* typed : {"-drucker", "NICHT drucker", "-a -b", "-(a ODER b)", "-\"a b\""}) {
    SCOPED_TRACE(typed);
    const Query q = parse_query(typed);
    EXPECT_FALSE(q.root);
    EXPECT_NE(q.problem.find("schließt nur Wörter aus"), std::string::npos) << q.problem;
  }
  const Query q = parse_query("\"datei öffnen\" ODER speichern -netzwerk -\"lokales netz\"");
  EXPECT_EQ(q.marked, (std::vector<std::string>{"datei", "öffnen", "speichern"}));
  EXPECT_FALSE(q.plain());
  EXPECT_EQ(parse_query("datei öffnen").plain_words, (std::vector<std::string>{"datei", "öffnen"}));
  EXPECT_TRUE(parse_query("datei").plain());
}

}  // namespace

// However deep a query nests, it is read without end: beyond a depth no query needs, the
// parentheses are read as if they were not there, and exclusions in a row are counted.
TEST(QueryLanguage, DeepNestingIsReadAsWords) {
  const std::string deep = std::string(20000, '(') + "vertrag" + std::string(20000, ')') + " miete";
  const Query q = parse_query(deep);
  ASSERT_TRUE(q.root);
  EXPECT_EQ(shape(*q.root), "UND(vertrag miete)");
  std::string nots;
  for (int i = 0; i < 20001; ++i) nots += "NICHT ";
  const Query n = parse_query("miete " + nots + "vertrag");
  ASSERT_TRUE(n.root);
  EXPECT_EQ(shape(*n.root), "UND(miete NICHT(vertrag))");
  // Groups up to that depth keep their meaning.
  EXPECT_EQ(shape(*parse_query("((a ODER b) c)").root), "UND(ODER(a b) c)");
  // Long queries become wide groups, not chains as deep as they are long.
  std::string many, either, near, closing;
  for (int i = 0; i < 20000; ++i) {
    many += "wort" + std::to_string(i) + " ";
    either += "w" + std::to_string(i) + " ODER ";
    near += "n" + std::to_string(i) + " NAHE/3 ";
    closing += ") x ";
  }
  for (const std::string& q : {many, either + "ende", near + "ende", closing}) {
    const Query parsed = parse_query(q);
    ASSERT_TRUE(parsed.root) << q.substr(0, 40);
    std::function<int(const QueryNode&)> depth = [&](const QueryNode& n) {
      int d = 0;
      for (const auto& p : n.parts) d = std::max(d, depth(p));
      return d + 1;
    };
    EXPECT_LE(depth(*parsed.root), 4) << q.substr(0, 40);
  }
}
