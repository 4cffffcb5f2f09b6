/*
 * Builds reproducible synthetic business documents and writes them out as a folder tree of PDF
 * files. TextGen::document draws language, kind and parties, derives folders and file name from
 * them, and fills the pages with help from Writer, which shares its Rng. generate_corpus renders
 * each document, while sample_vocabulary takes only the words. Randomness comes from seeded
 * generators alone, so adding, dropping or reordering a draw, or resizing a word list, changes
 * what is generated afterwards.
 */
#include "bench/corpus.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "tests/support/pdf_builder.h"
#include "util/text.h"

namespace kx::bench {

// ---- Rng ----

namespace {
// Advances the caller's counter and returns a scrambled copy of it (SplitMix64), so successive
// calls give unrelated words even for small neighbouring seeds.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
// k must lie in 1..63, since a shift by 0 on one side would mean a shift by 64 on the other, which
// is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

// Expands one number into the whole state. The generator would be stuck at zero if all the words
// were zero; the mixing gives distinct words for successive counters, so that cannot happen, even
// with seed 0.
Rng::Rng(uint64_t seed) {
  for (auto& s : s_) s = splitmix(seed);
}

// The xoshiro256** step: the result is computed from the old state, then the state is mixed. The
// order of the xor lines matters, as the later ones use words already changed by the earlier ones.
uint64_t Rng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Scales by taking the upper half of a 128-bit product, which avoids a division. A draw of 2^63
// with n = 10 gives 5; the result is below n, or 0 when n is 0.
uint64_t Rng::below(uint64_t n) { return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }

// Both ends are included: between(1, 3) adds 0, 1 or 2 to 1. hi must not be smaller than lo.
int Rng::between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1))); }

// Uses the top 53 bits, as many as a double holds exactly, so the result is in [0, 1) and never
// reaches 1. The weighted choice of a kind and draw_page_count depend on that.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// ---- word lists ----

namespace {

using Words = std::vector<std::string>;

// Besides random picks, top_folder_name indexes this list by position and uses its size as the
// length of a round. The entries must stay distinct for its names to differ.
const Words kSurnamesDe = {
    "Müller",   "Schmidt",  "Schneider", "Fischer",   "Weber",    "Meyer",     "Wagner",   "Becker",  "Schulz",
    "Hoffmann", "Schäfer",  "Koch",      "Bauer",     "Richter",  "Klein",     "Wolf",     "Schröder", "Neumann",
    "Schwarz",  "Zimmermann", "Braun",   "Krüger",    "Hofmann",  "Hartmann",  "Lange",    "Schmitt", "Werner",
    "Schmitz",  "Krause",   "Meier",     "Lehmann",   "Schmid",   "Schulze",   "Maier",    "Köhler",  "Herrmann",
    "König",    "Walter",   "Mayer",     "Huber",     "Kaiser",   "Fuchs",     "Peters",   "Lang",    "Scholz",
    "Möller",   "Weiß",     "Jung",      "Hahn",      "Schubert", "Vogel",     "Friedrich", "Keller", "Günther",
    "Frank",    "Berger",   "Winkler",   "Roth",      "Beck",     "Lorenz",    "Baumann",  "Franke",  "Albrecht",
    "Schuster", "Simon",    "Ludwig",    "Böhm",      "Winter",   "Kraus",     "Martin",   "Schumacher", "Krämer",
    "Vogt",     "Stein",    "Jäger",     "Otto",      "Sommer",   "Groß",      "Seidel",   "Heinrich", "Brandt",
    "Haas",     "Schreiber", "Graf",     "Schulte",   "Dietrich", "Ziegler",   "Kuhn",     "Kühn",    "Pohl",
    "Engel",    "Horn",     "Busch",     "Bergmann",  "Thomas",   "Voigt",     "Sauer",    "Arnold",  "Wolff",
    "Pfeiffer", "Heß",      "Strauß",    "Größel",    "Thißen",   "Jürgens",   "Özdemir",  "Blümel",  "Nüßlein"};
const Words kSurnamesEn = {"Smith",  "Johnson", "Brown",  "Taylor",   "Wilson", "Davies", "Evans",  "Roberts",
                           "Walker", "Wright",  "Thompson", "White",  "Hughes", "Edwards", "Green", "Hall",
                           "Wood",   "Harris",  "Clarke", "Jackson",  "Turner", "Cooper", "Hill",   "Ward",
                           "Morris", "Moore",   "King",   "Baker",    "Harrison", "Lewis", "Young", "Allen"};
const Words kFirstDe = {"Anna",  "Lukas",  "Jürgen", "Sören",  "Björn",   "Jörg",   "Käthe",   "Günter", "Maria",
                        "Thomas", "Sabine", "Michael", "Stefan", "Andrea", "Petra",  "Klaus",   "Uwe",    "Monika",
                        "Jörn",  "Ursula", "Hans-Peter", "Birgit", "Dörte", "Ralf",  "Heike",   "Matthias", "Susanne"};
const Words kFirstEn = {"John", "Sarah", "David", "Emma", "James", "Olivia", "Robert", "Emily", "Daniel", "Laura"};
const Words kBranchesDe = {"Sanitär",   "Elektrotechnik", "Bau",         "Druckerei",     "Logistik",
                           "Metallbau", "Holzhandel",     "Büroservice", "Gärtnerei",     "Bäckerei",
                           "Steuerberatung", "Immobilien", "Maschinenbau", "Kältetechnik", "Dachdeckerei",
                           "Malerbetrieb", "Autohaus",    "Getränkehandel", "Fliesenlegerei", "Schlüsseldienst"};
const Words kFormsDe = {"GmbH", "GmbH & Co. KG", "AG", "e.K.", "KG", "OHG", "GbR"};
const Words kBranchesEn = {"Engineering", "Logistics", "Office Supplies", "Consulting", "Trading", "Software",
                           "Packaging",   "Print",     "Facilities"};
const Words kFormsEn = {"Ltd", "Ltd.", "Inc.", "LLC", "plc"};
const Words kStreetsDe = {"Hauptstraße",  "Bahnhofstraße", "Gartenstraße", "Schulstraße",  "Dorfstraße",
                          "Lindenstraße", "Mühlenweg",     "Kirchplatz",   "Am Römerhof",  "Goethestraße",
                          "Schillerstraße", "Friedrichstraße", "Industriestraße", "Schloßallee", "Brückenstraße",
                          "Königsallee",  "Ringstraße",    "Waldweg",      "Gewerbepark Süd", "Mörikeweg"};
const Words kStreetsEn = {"High Street", "Station Road", "Church Lane", "Park Avenue", "Mill Road", "King Street"};
const Words kCitiesDe = {"80331 München",     "50667 Köln",        "20095 Hamburg",      "10115 Berlin",
                         "60311 Frankfurt am Main", "70173 Stuttgart", "40213 Düsseldorf", "90403 Nürnberg",
                         "04109 Leipzig",     "01067 Dresden",     "28195 Bremen",       "30159 Hannover",
                         "48143 Münster",     "97070 Würzburg",    "66111 Saarbrücken",  "79098 Freiburg im Breisgau",
                         "23552 Lübeck",      "78462 Konstanz",    "89073 Ulm",          "18055 Rostock",
                         "33602 Bielefeld",   "49074 Osnabrück",   "34117 Kassel",       "95444 Bayreuth"};
const Words kCitiesEn = {"London EC1A 1BB", "Manchester M1 1AE", "Leeds LS1 4AP", "Bristol BS1 4DJ",
                         "Edinburgh EH1 1YZ", "Dublin D02 X285"};
const Words kProductsDe = {"Schrauben M8 verzinkt, 100 Stück",  "Kabelkanal 60x40 mm, 2 m",    "Büropapier A4, 500 Blatt",
                           "Toner schwarz, Originalware",       "Gipskartonplatte 12,5 mm",   "Dämmwolle 035, Rolle",
                           "Heizkörperventil DN 15",            "Kupferrohr 15 mm, 5 m",      "Fliesenkleber flexibel, 25 kg",
                           "Wartung der Heizungsanlage",        "Stundenlohn Monteur",        "Anfahrtspauschale",
                           "Lieferung frei Haus",               "Schließzylinder mit 3 Schlüsseln", "Türdrücker Edelstahl",
                           "Entsorgung Altmaterial",            "Reinigung Büroflächen",      "Prüfung nach DGUV V3",
                           "Leuchtstoffröhre 58 W",             "Außenwandsteckdose IP44",   "Übergabeprotokoll erstellen",
                           "Größenänderung Lagerregal",         "Gerüststellung je Tag",      "Fußbodenleiste Eiche, 2,4 m"};
const Words kProductsEn = {"Office chair, ergonomic",   "Printer cartridge, black", "Consulting hours",
                           "Maintenance fee, quarterly", "Delivery and handling",    "Network switch, 24 ports",
                           "Installation on site",      "Software licence, annual", "Training session, half day"};

// Sentences of ordinary business letters. {name}, {firma}, {datum}, {betrag}, {frist}, {nr} are filled in.
const Words kLetterDe = {
    "vielen Dank für Ihr Schreiben vom {datum} und das freundliche Telefonat.",
    "wie besprochen übersenden wir Ihnen anbei die gewünschten Unterlagen zur weiteren Prüfung.",
    "leider mussten wir feststellen, dass die Lieferung vom {datum} unvollständig bei uns eingegangen ist.",
    "bitte prüfen Sie die beigefügte Aufstellung und teilen Sie uns etwaige Abweichungen bis zum {datum} mit.",
    "die Größe der gelieferten Teile entspricht nicht den vereinbarten Maßen laut Bestellung {nr}.",
    "für Rückfragen steht Ihnen Herr {name} unter der bekannten Rufnummer gern zur Verfügung.",
    "wir bestätigen hiermit den Eingang Ihrer Zahlung über {betrag} und bedanken uns für die pünktliche Überweisung.",
    "aufgrund gestiegener Materialkosten müssen wir unsere Preise ab dem {datum} leider anpassen.",
    "die Übergabe der Räume erfolgt wie vereinbart am {datum} um 10 Uhr vor Ort.",
    "bitte beachten Sie, dass unser Büro zwischen den Feiertagen geschlossen bleibt.",
    "Ihre Reklamation haben wir an unsere Qualitätssicherung weitergeleitet und melden uns zeitnah.",
    "gemäß unserer Vereinbarung erhalten Sie eine Gutschrift über {betrag}, die mit der nächsten Rechnung verrechnet wird.",
    "die Schlüssel für das Objekt in der {strasse} können ab sofort bei uns abgeholt werden.",
    "wir möchten Sie höflich daran erinnern, dass die Frist zur Stellungnahme am {datum} abläuft.",
    "anbei erhalten Sie den unterschriebenen Vertrag in zweifacher Ausfertigung zurück.",
    "der Termin zur Abnahme der Arbeiten wurde auf den {datum} verschoben.",
    "bitte senden Sie uns eine Kopie des Lieferscheins mit Ihrer Unterschrift zurück.",
    "die Mängel an der Außenfassade wurden fotografisch dokumentiert und sind dieser Nachricht beigefügt.",
    "über eine kurze Rückmeldung bis Ende der Woche würden wir uns sehr freuen.",
    "wir weisen darauf hin, dass Änderungen des Liefertermins nur schriftlich gültig sind.",
};
// Used for contracts and for notices of termination. These are full sentences with capitals,
// unlike the letter sentences, which start small so that they can follow a salutation.
const Words kContractDe = {
    "Der Vertrag beginnt am {datum} und wird auf unbestimmte Zeit geschlossen.",
    "Die Kündigung bedarf der Schriftform und ist mit einer Frist von {frist} zum Quartalsende möglich.",
    "Das Recht zur außerordentlichen Kündigung aus wichtigem Grund bleibt unberührt.",
    "Die monatliche Vergütung beträgt {betrag} zuzüglich der gesetzlichen Umsatzsteuer.",
    "Die Zahlung ist jeweils bis zum dritten Werktag eines Monats im Voraus fällig.",
    "Der Auftragnehmer verpflichtet sich, die Leistungen fachgerecht und nach dem Stand der Technik zu erbringen.",
    "Änderungen und Ergänzungen dieses Vertrages bedürfen der Schriftform.",
    "Sollte eine Bestimmung dieses Vertrages unwirksam sein, bleibt die Wirksamkeit der übrigen Bestimmungen unberührt.",
    "Gerichtsstand für alle Streitigkeiten aus diesem Vertrag ist der Sitz des Auftraggebers.",
    "Der Mieter trägt die Kosten der Schönheitsreparaturen während der Mietzeit.",
    "Die Nebenkosten werden jährlich nach dem tatsächlichen Verbrauch abgerechnet.",
    "Der Arbeitnehmer erhält einen Erholungsurlaub von 30 Arbeitstagen im Kalenderjahr.",
    "Die regelmäßige wöchentliche Arbeitszeit beträgt 40 Stunden.",
    "Beide Parteien verpflichten sich zur Verschwiegenheit über vertrauliche Geschäftsvorgänge.",
    "Die Haftung ist auf Vorsatz und grobe Fahrlässigkeit beschränkt, soweit gesetzlich zulässig.",
    "Eine Mietkaution in Höhe von drei Monatsmieten ist vor Übergabe der Mietsache zu leisten.",
    "Die Wartung umfasst die jährliche Inspektion sowie die Prüfung aller sicherheitsrelevanten Bauteile.",
};
// Serves both as section headings in German contracts and as agenda items in minutes.
const Words kParagraphTitlesDe = {"Vertragsgegenstand", "Laufzeit und Kündigung", "Vergütung", "Zahlungsbedingungen",
                                  "Pflichten des Auftragnehmers", "Haftung", "Verschwiegenheit", "Gewährleistung",
                                  "Nebenkosten", "Schlussbestimmungen", "Urlaub", "Arbeitszeit", "Mietsache"};
// Has no English counterpart; document turns English minutes into letters instead.
const Words kMinutesDe = {
    "Die Teilnehmer stimmen der Tagesordnung ohne Änderungen zu.",
    "Herr {name} berichtet über den Stand der Umbaumaßnahmen im Lager.",
    "Die Größe der neuen Lagerfläche wird auf 450 m² festgelegt.",
    "Es wird beschlossen, die Angebote von drei Lieferanten einzuholen.",
    "Die offenen Posten aus dem Vorjahr sollen bis zum {datum} geklärt werden.",
    "Frau {name} übernimmt die Abstimmung mit der Hausverwaltung.",
    "Der nächste Besprechungstermin ist der {datum}.",
    "Die Kündigung des alten Wartungsvertrages wurde fristgerecht versandt.",
};
// Starts in lower case like the German letter sentences; Writer::paragraph capitalizes where a
// sentence does not continue a line.
const Words kLetterEn = {
    "thank you for your letter of {datum} and for the helpful call yesterday.",
    "please find enclosed the documents you requested for your review.",
    "we regret to inform you that the delivery of {datum} was incomplete.",
    "kindly check the attached statement and let us know of any discrepancies by {datum}.",
    "we confirm receipt of your payment of {betrag} and thank you for the prompt transfer.",
    "due to increased material costs our prices will change with effect from {datum}.",
    "the handover of the premises will take place on {datum} at 10 am.",
    "your complaint has been forwarded to our quality assurance team.",
    "please return a signed copy of the delivery note at your earliest convenience.",
    "should you have any questions, {name} will be pleased to assist you.",
};
const Words kContractEn = {
    "This agreement commences on {datum} and continues until terminated by either party.",
    "Either party may terminate this contract by giving {frist} written notice.",
    "The monthly fee amounts to {betrag} plus applicable value added tax.",
    "The contractor shall perform the services with due care and skill.",
    "Any amendment to this agreement must be made in writing.",
    "This agreement shall be governed by the laws of England and Wales.",
    "Invoices are payable within thirty days of the invoice date.",
    "Both parties shall keep confidential all information received under this contract.",
};
// One of these follows the payment terms on the last page of German documents with items.
const Words kRemarksDe = {"Bitte geben Sie bei Zahlung stets die Rechnungsnummer an.",
                          "Es gelten unsere Allgemeinen Geschäftsbedingungen.",
                          "Der Leistungszeitraum entspricht dem Rechnungsdatum.",
                          "Die Ware bleibt bis zur vollständigen Bezahlung unser Eigentum.",
                          "Lieferung erfolgte gemäß Lieferschein."};

const Words kMonthsEn = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};

// `company` is empty for a private person, and callers then fall back to `person`. The surname is
// kept separately for file and folder names. document fills one of these by position, so the order
// of the fields matters.
struct Party {
  std::string company;
  std::string person;  // first and last name
  std::string surname;
  std::string street;
  std::string city;
};

}  // namespace

// Spreads the files over the top folders in equal consecutive runs: file 250 of 1000 with 4
// folders goes to 250 * 4 / 1000 = 1. f counts from 0 and must stay below `files`, which must not
// be 0.
std::string archive_path(const std::string& root, long f, long files, int top_folders, const Document& doc) {
  const int top = static_cast<int>(f * top_folders / files);
  std::string path = root + "/" + top_folder_name(top);
  for (const auto& part : doc.folders) path += "/" + part;
  return path + "/" + doc.filename;
}

// p counts from 0 and is not checked against the number of pages. Each line, the last one
// included, ends with a newline.
std::string page_text(const Document& doc, int p) {
  std::string content;
  for (const auto& line : doc.pages[static_cast<size_t>(p)]) {
    content += line;
    content += '\n';
  }
  return content;
}

// Gives a fixed name for an index without drawing anything, so the same index has the same name in
// any run. Surnames repeat after a round of 108 and later rounds carry a number: index 108 takes
// the first surname again, branch (108 * 7 + 1) % 20 = 17 and the suffix 2.
std::string top_folder_name(int index) {
  const size_t n = kSurnamesDe.size();
  const size_t i = static_cast<size_t>(index);
  // Adding i / n shifts the branch from one round to the next, so a surname does not simply return
  // with the same pairing.
  std::string name = kSurnamesDe[i % n] + " " + kBranchesDe[(i * 7 + i / n) % kBranchesDe.size()];
  if (i >= n) name += " " + std::to_string(i / n + 1);
  return name + " " + kFormsDe[i % kFormsDe.size()];
}

namespace {

// Formats whole cents the German way, for amounts that are not negative: 1234567 becomes 12.345,67
// EUR.
std::string money_de(long cents) {
  std::string whole = std::to_string(cents / 100);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A dot goes before a digit when the number of digits still to come, itself included, is a
    // multiple of three. The test for i > 0 prevents a leading dot, as in 123.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return fmt::format("{},{:02d} EUR", grouped, cents % 100);
}

// Does not group thousands: 123456 cents print as GBP 1234.56.
std::string money_en(long cents) { return fmt::format("GBP {}.{:02d}", cents / 100, cents % 100); }

// Breaks a paragraph into lines of at most `width` bytes at blanks.
void wrap(const std::string& text, size_t width, std::vector<std::string>& out) {
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // The extra 1 is the blank that would join the word to the line. An empty line is never
    // pushed, even when its first word is too long.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out.push_back(std::move(line));
      // Brings the string back to a known state, since a moved-from string has unspecified
      // content.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  if (!line.empty()) out.push_back(std::move(line));
}

// Changes only an ASCII letter. A first letter of several UTF-8 bytes is left as it is, which
// keeps the encoding intact.
std::string capitalize(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Produces the pieces of one document in one language and one year. It holds a reference to the
// caller's generator, so its draws and those of document form a single sequence, and it must not
// outlive that generator.
class Writer {
 public:
  Writer(Rng& rng, bool english, int year) : rng_(rng), en_(english), year_(year) {}

  Party party(bool company) {
    Party p;
    // Drawn first because the person and the company are both built on this surname.
    p.surname = en_ ? rng_.pick(kSurnamesEn) : rng_.pick(kSurnamesDe);
    p.person = (en_ ? rng_.pick(kFirstEn) : rng_.pick(kFirstDe)) + " " + p.surname;
    // The two further draws happen for companies only, so the flag also shifts what is drawn
    // later.
    if (company)
      p.company = en_ ? p.surname + " " + rng_.pick(kBranchesEn) + " " + rng_.pick(kFormsEn)
                      : p.surname + " " + rng_.pick(kBranchesDe) + " " + rng_.pick(kFormsDe);
    p.street = (en_ ? std::to_string(rng_.between(1, 240)) + " " + rng_.pick(kStreetsEn)
                    : rng_.pick(kStreetsDe) + " " + std::to_string(rng_.between(1, 180)));
    p.city = en_ ? rng_.pick(kCitiesEn) : rng_.pick(kCitiesDe);
    return p;
  }

  std::string date() {
    // Days stop at 28, which makes each date valid in any month and year.
    int m = rng_.between(1, 12), d = rng_.between(1, 28);
    if (en_) return fmt::format("{} {} {}", d, kMonthsEn[static_cast<size_t>(m - 1)], year_);
    return fmt::format("{:02d}.{:02d}.{}", d, m, year_);
  }
  std::string money() {
    // From 15.00 to 9800.00, drawn in cents so that no rounding is involved.
    long cents = static_cast<long>(rng_.between(1500, 980000));
    return en_ ? money_en(cents) : money_de(cents);
  }

  // Copies the template and replaces each key in braces with a fresh draw, so two dates in one
  // sentence may differ. A key that is not listed leaves nothing behind. Templates need a closing
  // brace for each opening one, because the scan resumes after it.
  std::string fill(const std::string& tmpl) {
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
      if (tmpl[i] != '{') {
        out += tmpl[i++];
        continue;
      }
      size_t close = tmpl.find('}', i);
      // For {datum} at position 0 the closing brace is at 6, so the key has 6 - 0 - 1 = 5
      // characters and copying goes on at 7.
      std::string key = tmpl.substr(i + 1, close - i - 1);
      // German names are surnames alone, since the templates put the form of address before them;
      // English ones include the first name. The short lists for {frist} are temporaries that live
      // until the end of the statement, long enough for the text to be appended.
      if (key == "datum") out += date();
      else if (key == "betrag") out += money();
      else if (key == "name") out += en_ ? rng_.pick(kFirstEn) + " " + rng_.pick(kSurnamesEn) : rng_.pick(kSurnamesDe);
      else if (key == "frist") out += en_ ? rng_.pick(Words{"one month's", "three months'", "six weeks'"})
                                          : rng_.pick(Words{"einem Monat", "drei Monaten", "sechs Wochen"});
      else if (key == "nr") out += fmt::format("B-{}-{:05d}", year_, rng_.between(1, 99999));
      else if (key == "strasse") out += rng_.pick(kStreetsDe);
      i = close + 1;
    }
    return out;
  }

  // A paragraph of 1-3 sentences from `pool`, wrapped.
  void paragraph(const Words& pool, std::vector<std::string>& lines, bool first_lower = false) {
    std::string text;
    int n = rng_.between(1, 3);
    for (int k = 0; k < n; ++k) {
      std::string s = fill(rng_.pick(pool));
      // With `first_lower` the opening sentence keeps its small letter, to continue a salutation
      // that ends in a comma. The sentences after it are capitalized in either case.
      if (!first_lower || k > 0) s = capitalize(s);
      text += (text.empty() ? "" : " ") + s;
    }
    wrap(text, 68, lines);
  }

  // Multiplies a unit price of 0.45 to 480.00 by the quantity and adds the amount to the caller's
  // running sum. Passing the same `net_cents` for each line makes the final total agree with the
  // printed lines.
  std::string item_line(int pos, long& net_cents) {
    int qty = rng_.between(1, 40);
    long amount = static_cast<long>(rng_.between(45, 48000)) * qty;
    net_cents += amount;
    if (en_) return fmt::format("{:>3}  {:>3} x  {}  {}", pos, qty, rng_.pick(kProductsEn), money_en(amount));
    return fmt::format("Pos. {}  {} Stk.  {}  {}", pos, qty, rng_.pick(kProductsDe), money_de(amount));
  }

 private:
  Rng& rng_;
  bool en_;
  int year_;
};

enum class Kind { Invoice, DeliveryNote, Offer, Reminder, IncomingInvoice, Contract, Notice, Letter, Minutes };

// Weights are relative, since document divides the draw by their sum and not by a fixed 100.
struct KindInfo {
  Kind kind;
  double weight;
};

}  // namespace

TextGen::TextGen(uint64_t seed) : rng_(seed) {}

// Makes one document in a fixed sequence of draws: language, year, kind, parties, then text page
// by page. A page count below 1 is treated as 1.
Document TextGen::document(int page_total) {
  page_total = std::max(1, page_total);
  // The serial number is part of each file name below, so one generator does not give the same
  // name twice.
  ++serial_;
  Document doc;
  doc.english = rng_.chance(0.2);
  const bool en = doc.english;
  const int year = rng_.between(2014, 2024);
  Writer w(rng_, en, year);

  static const std::vector<KindInfo> kinds = {
      {Kind::Invoice, 26},  {Kind::DeliveryNote, 12}, {Kind::Offer, 8},  {Kind::Reminder, 5},
      {Kind::IncomingInvoice, 12}, {Kind::Contract, 12}, {Kind::Notice, 7}, {Kind::Letter, 14},
      {Kind::Minutes, 4}};
  double total = 0;
  for (const auto& k : kinds) total += k.weight;
  // Walks through the weights, subtracting each from the draw until it falls inside one. They add
  // up to 100 here, so a draw of 30 passes the first kind (26), leaves 4 and lands in the second
  // (12).
  double r = rng_.unit() * total;
  // Preset to the last kind in case rounding in the subtractions leaves a remainder that no entry
  // catches.
  Kind kind = kinds.back().kind;
  for (const auto& k : kinds) {
    if (r < k.weight) {
      kind = k.kind;
      break;
    }
    r -= k.weight;
  }
  // There are no English sentences for minutes, so these documents become letters and raise the
  // English share of that kind.
  if (en && kind == Kind::Minutes) kind = Kind::Letter;

  Party us = en ? Party{"Kestrel Trading Ltd", "Emma Clarke", "Clarke", "12 Mill Road", "London EC1A 1BB"}
                : Party{"Hansen & Söhne Handelsgesellschaft mbH", "Jürgen Hansen", "Hansen", "Industriestraße 14",
                        "49074 Osnabrück"};
  // Only a notice may come from a private person, in about half the cases. The short circuit means
  // that no chance is drawn for the other kinds.
  Party them = w.party(kind != Kind::Notice || rng_.chance(0.5));
  const std::string them_name = them.company.empty() ? them.person : them.company;
  const std::string number = fmt::format("{:06d}", serial_);
  const std::string yr = std::to_string(year);

  std::string title, subject, file_stem;
  // The default for kinds that do not choose a pool themselves, such as the reminder. It also
  // marks a body that still has to be switched to English after the switch.
  const Words* body = &kLetterDe;
  // Documents with items fill their pages with priced lines and end with a payment line; `body` is
  // not used for them.
  bool items = false;
  switch (kind) {
    case Kind::Invoice:
      title = en ? "INVOICE" : "RECHNUNG";
      // The same year and serial number go into the subject and the file name, so a number found
      // in the text also leads to the file.
      subject = en ? "Invoice no. INV-" + yr + "-" + number : "Rechnung Nr. RE-" + yr + "-" + number;
      file_stem = en ? "Invoice_INV-" + yr + "-" + number : "Rechnung_RE-" + yr + "-" + number;
      doc.folders = en ? Words{"International", "Customers", them_name, yr} : Words{"Kunden", them_name, yr};
      items = true;
      break;
    case Kind::IncomingInvoice:
      title = en ? "INVOICE" : "RECHNUNG";
      subject = en ? "Invoice no. " + number + " for services rendered" : "Rechnung Nr. " + number + " über Lieferungen";
      file_stem = en ? "Supplier_invoice_" + number : "Eingangsrechnung_" + number;
      doc.folders = en ? Words{"International", "Suppliers", them_name, yr} : Words{"Lieferanten", them_name, yr};
      items = true;
      break;
    case Kind::DeliveryNote:
      title = en ? "DELIVERY NOTE" : "LIEFERSCHEIN";
      subject = en ? "Delivery note no. DN-" + number : "Lieferschein Nr. LS-" + yr + "-" + number;
      file_stem = en ? "Delivery_note_DN-" + number : "Lieferschein_LS-" + yr + "-" + number;
      doc.folders = en ? Words{"International", "Customers", them_name, yr} : Words{"Kunden", them_name, yr};
      items = true;
      break;
    case Kind::Offer:
      title = en ? "QUOTATION" : "ANGEBOT";
      subject = en ? "Quotation no. Q-" + number : "Angebot Nr. AN-" + yr + "-" + number;
      file_stem = en ? "Quotation_Q-" + number : "Angebot_AN-" + yr + "-" + number;
      doc.folders = en ? Words{"International", "Customers", them_name, yr} : Words{"Kunden", them_name, yr, "Angebote"};
      items = true;
      break;
    // The invoice number quoted here uses the reminder's own serial number, so no invoice from the
    // same generator carries it.
    case Kind::Reminder:
      title = en ? "PAYMENT REMINDER" : "ZAHLUNGSERINNERUNG";
      subject = en ? "Reminder for invoice INV-" + yr + "-" + number
                   : "1. Mahnung zur Rechnung RE-" + yr + "-" + number;
      file_stem = en ? "Reminder_" + number : "Mahnung_RE-" + yr + "-" + number;
      doc.folders = en ? Words{"International", "Customers", them_name, yr} : Words{"Kunden", them_name, yr, "Mahnungen"};
      break;
    // The braces are required: without them the later case labels would jump over the
    // initialization of these variables.
    case Kind::Contract: {
      static const Words types_de = {"Mietvertrag", "Wartungsvertrag", "Arbeitsvertrag", "Kaufvertrag", "Dienstleistungsvertrag"};
      static const Words types_en = {"Service agreement", "Lease agreement", "Supply contract"};
      std::string type = en ? rng_.pick(types_en) : rng_.pick(types_de);
      title = type;
      subject = type + (en ? " between " : " zwischen ") + us.company + (en ? " and " : " und ") + them_name;
      file_stem = type + "_" + them.surname + "_" + yr + "-" + number;
      // Some English contract types consist of two words; their blanks become underscores in the
      // file name.
      for (char& c : file_stem)
        if (c == ' ') c = '_';
      // English contracts are filed by year. German employment contracts go to a folder named
      // after the person, surname first, and the others to a plural made by cutting the seven
      // letters of "vertrag": Mietvertrag gives Mietverträge.
      if (en) doc.folders = {"International", "Contracts", yr};
      else if (type == "Arbeitsvertrag") doc.folders = {"Personal", them.surname + ", " + them.person.substr(0, them.person.find(' '))};
      else doc.folders = {"Verträge", type.substr(0, type.size() - 7) + "verträge", them_name};
      body = en ? &kContractEn : &kContractDe;
      break;
    }
    case Kind::Notice:
      title = en ? "NOTICE OF TERMINATION" : "KÜNDIGUNG";
      subject = en ? "Termination of contract no. " + number : "Kündigung des Vertrages Nr. V-" + number;
      file_stem = en ? "Termination_" + number : "Kündigung_" + them.surname + "_" + number;
      doc.folders = en ? Words{"International", "Contracts", yr} : Words{"Verträge", "Kündigungen", yr};
      body = en ? &kContractEn : &kContractDe;
      break;
    case Kind::Letter:
      // An empty title leaves out the title line on the first page.
      title = "";
      subject = en ? "Your enquiry of " + w.date() : "Ihr Schreiben vom " + w.date();
      file_stem = (en ? "Letter_" : "Schreiben_") + them.surname + "_" + number;
      doc.folders = en ? Words{"International", "Correspondence", yr}
                       : Words{"Korrespondenz", yr, fmt::format("{:02d}", rng_.between(1, 12))};
      body = en ? &kLetterEn : &kLetterDe;
      break;
    case Kind::Minutes:
      title = "PROTOKOLL";
      subject = "Protokoll der Besprechung vom " + w.date();
      file_stem = "Protokoll_" + yr + "-" + number;
      doc.folders = {"Verwaltung", "Protokolle", yr};
      body = &kMinutesDe;
      break;
  }
  doc.filename = file_stem + ".pdf";
  // Compares addresses and not contents: a pool still at the German default is exchanged here,
  // while kinds that chose their own keep it.
  if (en && body == &kLetterDe) body = &kLetterEn;

  // Declared outside the page loop so that item positions, section numbers and the net sum run on
  // across pages. The total on the last page therefore covers the items of all pages.
  int pos = 0;
  int paragraph_no = 0;
  long net_cents = 0;
  for (int p = 0; p < page_total; ++p) {
    std::vector<std::string> lines;
    // Drawn for each page, so that pages differ in length. It steers the filling loop and is not
    // an exact count.
    const int target = rng_.between(22, 31);
    // The letterhead, address, subject and salutation appear on the first page only; later pages
    // start directly with items or text.
    if (p == 0) {
      lines.push_back(us.company + " · " + us.street + " · " + us.city);
      lines.push_back("");
      lines.push_back(them_name);
      if (!them.company.empty()) lines.push_back((en ? "Attn. " : "z. Hd. ") + them.person);
      lines.push_back(them.street);
      lines.push_back(them.city);
      lines.push_back("");
      if (!title.empty()) lines.push_back(title);
      lines.push_back(subject);
      lines.push_back((en ? "Date: " : "Datum: ") + w.date() + (en ? "   Customer no. " : "   Kundennummer: K-") +
                      std::to_string(10000 + rng_.below(90000)));
      lines.push_back("");
      // Contracts and minutes address no one, so they have no salutation.
      if (kind != Kind::Contract && kind != Kind::Minutes) {
        bool formal = rng_.chance(0.5);
        lines.push_back(en ? "Dear " + (formal ? "Sir or Madam," : them.person + ",")
                           : (formal ? "Sehr geehrte Damen und Herren," : "Sehr geehrte/r " + them.person + ","));
      }
      if (items)
        wrap(en ? "we are pleased to invoice the following items:"
                : "wir erlauben uns, Ihnen folgende Leistungen in Rechnung zu stellen:",
             68, lines);
    }
    // Stops at one line short of the target. An item adds one line, but a paragraph is added whole
    // and may go past it.
    while (static_cast<int>(lines.size()) < target - 1) {
      if (items) {
        lines.push_back(w.item_line(++pos, net_cents));
      } else if (kind == Kind::Contract || kind == Kind::Notice) {
        // About one paragraph in three starts a numbered section. A notice shares the sentences
        // but gets no headings, and the chance is not even drawn for it.
        if (kind == Kind::Contract && rng_.chance(0.35)) {
          lines.push_back("");
          lines.push_back(fmt::format("§ {} {}", ++paragraph_no, en ? "Clause" : rng_.pick(kParagraphTitlesDe)));
        }
        w.paragraph(*body, lines);
      } else if (kind == Kind::Minutes) {
        if (rng_.chance(0.3)) lines.push_back(fmt::format("TOP {}: {}", ++paragraph_no, rng_.pick(kParagraphTitlesDe)));
        w.paragraph(*body, lines);
      } else {
        // The text starts small after the comma of a salutation, and also at the top of a later
        // page, where it reads as a continuation.
        w.paragraph(*body, lines, lines.empty() || lines.back().ends_with(","));
      }
    }
    // Puts kRareWord on about one page in 50,000. The draw is made for each page, whatever its
    // kind.
    if (rng_.below(50000) == 0) lines.push_back(std::string("Hinweis: Die ") + kRareWord + " liegt bei.");
    if (p == page_total - 1) {
      if (items && !en) {
        // The tax is computed in whole cents and rounded down: 1050 * 19 / 100 gives 199.
        lines.push_back("Nettobetrag " + money_de(net_cents) + " · zzgl. 19 % USt. " + money_de(net_cents * 19 / 100));
        lines.push_back("Zahlbar innerhalb von 14 Tagen ohne Abzug. " + rng_.pick(kRemarksDe));
      } else if (items) {
        lines.push_back("Total net " + money_en(net_cents) + " · payable within 30 days.");
      }
      lines.push_back(en ? "Yours sincerely, " + us.person : "Mit freundlichen Grüßen, " + us.person);
    }
    // The format string is chosen at run time, so fmt::runtime is needed to bypass the
    // compile-time check. Single pages are not numbered.
    if (page_total > 1) lines.push_back(fmt::format(fmt::runtime(en ? "Page {} of {}" : "Seite {} von {}"), p + 1, page_total));
    // Holds a page to at most 32 lines by dropping the surplus from the end.
    if (lines.size() > 32) lines.resize(32);
    doc.pages.push_back(std::move(lines));
  }
  return doc;
}

// Favours small counts. A draw of 0.5 gives u of about 0.366, and for 1..60 that is 1 + 21 = 22
// pages. If the range is empty or a single value, the minimum is returned and nothing is drawn.
int draw_page_count(Rng& rng, int min_pages, int max_pages) {
  if (max_pages <= min_pages) return min_pages;
  // u^1.45 has mean 1/2.45, which puts 1..60 at about 25 pages.
  double u = std::pow(rng.unit(), 1.45);
  // The + 1 makes the maximum reachable: u stays below 1, so the truncated product is at most
  // max_pages - min_pages.
  return min_pages + static_cast<int>(u * (max_pages - min_pages + 1));
}

// Writes one PDF per document below `out` and returns the totals. Texts are made and written one
// at a time, so memory does not have to hold the whole corpus; only the set of paths grows with
// it.
CorpusSummary generate_corpus(const fs::path& out, const CorpusOptions& o, void (*progress)(long, long)) {
  fs::create_directories(out);
  TextGen gen(o.seed);
  // Scans are decided by a generator of their own, derived from the same seed. Changing the share
  // of scanned pages therefore leaves texts and file names as they were.
  Rng page_rng(o.seed ^ 0x5CA11EDULL);
  CorpusSummary sum;
  std::unordered_set<std::string> written;
  for (long i = 0; i < o.files; ++i) {
    int pages = draw_page_count(gen.rng(), o.min_pages, o.max_pages);
    Document doc = gen.document(pages);
    std::vector<testkit::PageSpec> specs;
    specs.reserve(doc.pages.size());
    for (auto& lines : doc.pages) {
      bool scanned = page_rng.chance(o.scanned_share);
      sum.scanned_pages += scanned;
      // Moves the lines out of the document, so its pages must not be read after this loop. The
      // folders and the file name are still intact and are used below.
      specs.push_back(testkit::PageSpec{std::move(lines), scanned});
    }
    fs::path dir = out;
    for (const auto& f : doc.folders) dir /= f;
    const fs::path file = dir / doc.filename;
    // A repeated path would replace an earlier file while the summary counted both, so it is
    // treated as a programming error and checked before anything is written.
    if (!written.insert(file.string()).second) throw std::logic_error("file name given twice: " + file.string());
    std::string bytes = testkit::build_pdf(specs);
    testkit::write_file(file, bytes);
    sum.files += 1;
    sum.pages += static_cast<long>(specs.size());
    sum.bytes += bytes.size();
    // The callback may be null. It runs after the file has been written and counts from 1, so the
    // last call reports o.files of o.files.
    if (progress) progress(i + 1, o.files);
  }
  return sum;
}

// Collects the distinct words of freshly generated documents of three pages each, without writing
// any file. The set removes duplicates and returns the words in sorted order, so the result
// depends only on the arguments.
std::vector<std::string> sample_vocabulary(uint64_t seed, int documents) {
  TextGen gen(seed);
  std::set<std::string> words;
  for (int d = 0; d < documents; ++d) {
    Document doc = gen.document(3);
    for (const auto& page : doc.pages)
      for (const auto& line : page) {
        std::u32string word;
        auto flush = [&] {
          // Length is measured in code points, so umlauts count once: "Größe" has 5 letters
          // although it takes 7 bytes. Case folding merges the capitalized and the small form of a
          // word into one entry.
          if (word.size() >= 4) words.insert(text::casefold(text::to_utf8(word)));
          word.clear();
        };
        // The line is decoded first because u_isalpha judges whole code points and not UTF-8
        // bytes. Anything that is not a letter ends a word, so digits and hyphens split what they
        // join.
        for (char32_t c : text::to_u32(line)) {
          if (u_isalpha(static_cast<UChar32>(c))) word.push_back(c);
          else flush();
        }
        // Saves a word that reaches the end of the line, which has no separator after it.
        flush();
      }
  }
  return {words.begin(), words.end()};
}

}  // namespace kx::bench
