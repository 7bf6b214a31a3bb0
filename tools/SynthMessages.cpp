/*
 * Generates a reproducible stream of synthetic FTN messages from one 64-bit seed. TSynthRandom
 * makes every random choice. TSynthMessageSource combines those draws with fixed word, name,
 * program and origin lists, with the Cyrillic ones converted to code page 866. The result is
 * echomail or netmail records with kludges, bodies, and SEEN-BY, PATH or Via lines. Echo replies
 * pick a parent from a ring of up to 500 recent messages and reuse its MSGID, number, author and
 * subject. Each call consumes draws in a fixed order, so changing the number or order of rnd_
 * calls changes every later message.
 */
#include "SynthMessages.h"

#include <cstdio>
#include <ctime>

#include "platform/Error.h"

namespace corvane::tool {

namespace {

// UTF-8 Cyrillic (and ASCII) literal -> code page 866. The word lists below are
// written readably in UTF-8 and converted once.
std::string Cp866(const char* utf8) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    // Every non-ASCII character is taken as a two-byte sequence: the lead byte's low five bits and
    // the next byte's low six bits give the code point.
    unsigned cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
    unsigned char c = '?';
    // U+0410..U+043F map to 0x80..0xAF, U+0440..U+044F to 0xE0..0xEF, and U+0401 and U+0451 to
    // 0xF0 and 0xF1; anything else becomes '?'. Example: U+0442 becomes 0xE0 + 2 = 0xE2.
    if (cp >= 0x410 && cp <= 0x43F) c = static_cast<unsigned char>(0x80 + (cp - 0x410));
    else if (cp >= 0x440 && cp <= 0x44F) c = static_cast<unsigned char>(0xE0 + (cp - 0x440));
    else if (cp == 0x401) c = 0xF0;
    else if (cp == 0x451) c = 0xF1;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::vector<std::string> Cp866List(std::initializer_list<const char*> words) {
  std::vector<std::string> v;
  for (const char* w : words) v.push_back(Cp866(w));
  return v;
}

const std::vector<std::string>& RussianWords() {
  // The list is built on first call and kept; Sentence takes its words from it 85% of the time.
  static const std::vector<std::string> words = Cp866List({
      "привет", "всем", "сегодня", "опять", "модем", "линк", "узел", "поинт", "эха", "письмо",
      "сообщение", "база", "тоссер", "мейлер", "сисоп", "модератор", "правила", "ответ",
      "вопрос", "кстати", "конечно", "нормально", "работает", "сломался", "почему", "когда",
      "где", "как", "что", "это", "был", "будет", "можно", "нужно", "давно", "вчера", "ночью",
      "звонил", "дозвонился", "занято", "сессия", "пакет", "архив", "файл", "нетмейл",
      "эхомейл", "фидо", "сеть", "адрес", "номер", "телефон", "скорость", "бод", "протокол",
      "настроил", "конфиг", "область", "подписка", "отписка", "роутинг", "хаб", "босс",
      "нодлист", "сегмент", "регион", "город", "москва", "питер", "новости", "флейм", "оффтопик",
      "ёлка", "мнение", "спасибо", "пожалуйста", "здравствуй", "уважаемый", "коллега",
      "программа", "версия", "ошибка", "исправил", "собрал", "компилятор", "диск", "память",
      "компьютер", "клавиатура", "монитор", "принтер", "сервер", "клиент", "шлюз", "интернет",
      "и", "в", "на", "не", "с", "по", "у", "к", "за", "из", "от", "до", "же", "бы", "ли", "уже",
      "ещё", "только", "очень", "тоже", "просто", "вообще", "совсем", "всегда", "иногда"});
  return words;
}

const std::vector<std::string>& EnglishWords() {
  static const std::vector<std::string> words = {
      "the",  "node", "point", "mailer", "tosser", "echo", "area",  "link",   "packet", "modem",
      "dial", "busy", "line",  "config", "binkd", "ifcico", "hub",  "boss",   "zone",   "net",
      "is",   "was",  "works", "broken", "again", "today", "after", "update", "and",    "or"};
  return words;
}

struct TPerson {
  std::string name;
  TSynthAddress addr;
};

const std::vector<TPerson>& People() {
  // Each address is derived from the person's position i in the list, so a given name always gets
  // the same address.
  static const std::vector<TPerson> people = [] {
    const char* names[] = {"Ivan Petrov",      "Sergey Sidorov",  "Anna Smirnova",
                           "Pavel Ivanov",     "Maria Kuznetsova", "Dmitry Volkov",
                           "Olga Orlova",      "Alexey Sokolov",   "Nikolay Popov",
                           "Elena Lebedeva",   "Andrey Kozlov",    "Tatiana Novikova",
                           "Mikhail Morozov",  "Natalia Pavlova",  "Vladimir Semenov",
                           "Igor Golubev",     "Yuri Vinogradov",  "Boris Bogdanov",
                           "Victor Vorobiev",  "Konstantin Fedorov", "Иван Петров",
                           "Сергей Сидоров",   "Анна Смирнова",    "Павел Иванов",
                           "Мария Кузнецова",  "Дмитрий Волков",   "Ольга Орлова",
                           "Алексей Соколов",  "Николай Попов",    "Елена Лебедева",
                           "Андрей Козлов",    "Татьяна Новикова", "Михаил Морозов",
                           "Наталья Павлова",  "Владимир Семёнов", "Игорь Голубев",
                           "Юрий Виноградов",  "Борис Богданов",   "Виктор Воробьёв",
                           "Константин Фёдоров"};
    std::vector<TPerson> v;
    uint16_t i = 0;
    for (const char* n : names) {
      TPerson p;
      p.name = Cp866(n);
      p.addr.zone = 2;
      // Example: i = 0 gives 2:5020/100, i = 1 gives 2:5030/137.2, and i = 5 gives 2:463/285.6 (5
      // % 3 = 2, node 100 + 185, point 1 + 5).
      p.addr.net = static_cast<uint16_t>(i % 3 == 0 ? 5020 : (i % 3 == 1 ? 5030 : 463));
      p.addr.node = static_cast<uint16_t>(100 + (i * 37) % 900);
      p.addr.point = static_cast<uint16_t>(i % 4 == 0 ? 0 : 1 + i % 17);
      v.push_back(std::move(p));
      ++i;
    }
    return v;
  }();
  return people;
}

const std::vector<std::string>& Programs() {
  static const std::vector<std::string> v = {"GED+LNX 1.1.5-b20240306", "GED+W32 1.1.5",
                                             "hpt/lnx 1.9.0-cur", "FastEcho 1.46",
                                             "SqMail 1.2", "Golded/386 2.50+"};
  return v;
}

const std::vector<std::string>& Origins() {
  static const std::vector<std::string> v = {
      "Some Station", "Jam Station", Cp866("Станция на Арбате"), "Moscow never sleeps",
      Cp866("Тут был Вася"), "Long live FidoNet", "Point of no return"};
  return v;
}

std::string Initials(const std::string& name) {
  std::string s;
  bool start = true;
  for (char c : name) {
    if (c == ' ') {
      start = true;
    } else if (start) {
      s.push_back(c);
      start = false;
    }
  }
  // Takes the first byte of each space-separated word, at most two bytes: two words give two
  // letters, one word gives one.
  return s.size() > 2 ? s.substr(0, 2) : s;
}

std::string Hex8(uint32_t v) {
  char b[16];
  // Always eight lower-case hex digits, zero-padded.
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

}  // namespace

std::string TSynthAddress::Text() const {
  std::string s = std::to_string(zone) + ':' + std::to_string(net) + '/' + std::to_string(node);
  // Point 0 is left out, which is also what Parse accepts.
  if (point != 0) s += '.' + std::to_string(point);
  return s;
}

std::string TSynthAddress::TwoD() const { return std::to_string(net) + '/' + std::to_string(node); }

TSynthAddress TSynthAddress::Parse(const std::string& text) {
  unsigned z = 0, n = 0, f = 0, p = 0;
  int used = 0;
  // The first %n records the length after the node number. The second runs only when ".point"
  // matched, so used marks the end of what was parsed. Comparing it with the size rejects trailing
  // text, such as "2:5020/1x" or a dot with no number after it.
  int got = std::sscanf(text.c_str(), "%u:%u/%u%n.%u%n", &z, &n, &f, &used, &p, &used);
  // Fewer than three numbers, or any part above 65535, is refused with an invalid-argument error.
  if (got < 3 || static_cast<size_t>(used) != text.size() || z > 65535 || n > 65535 ||
      f > 65535 || p > 65535)
    throw TCorvaneError("Bad FTN address: " + text, ErrorKind::kInvalidArgument);
  TSynthAddress a;
  a.zone = static_cast<uint16_t>(z);
  a.net = static_cast<uint16_t>(n);
  a.node = static_cast<uint16_t>(f);
  a.point = static_cast<uint16_t>(p);
  return a;
}

std::string TSynthMessage::FtsDate() const {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(written);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char b[32];
  // The result is always 19 characters, with a two-digit year and two spaces before the time, so
  // it fits the 20-byte date field of the Squish header.
  std::snprintf(b, sizeof b, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon],
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

std::string TSynthMessage::ControlText() const {
  std::string s;
  for (const auto& [name, value] : kludges) {
    // Each kludge is ^A, name, a space and value. Only the next ^A separates kludges and no
    // terminator is added, so the Squish frame appends its own NUL.
    s += '\x01';
    s += name;
    s += ' ';
    s += value;
  }
  return s;
}

std::string TSynthMessage::StoredText() const {
  std::string s = text;
  // SEEN-BY lines carry no ^A while PATH and Via lines do; each line ends in CR like the body.
  for (const auto& v : seenBy) s += "SEEN-BY: " + v + '\r';
  for (const auto& v : path) s += "\x01PATH: " + v + '\r';
  for (const auto& v : via) s += "\x01Via " + v + '\r';
  return s;
}

uint64_t TSynthRandom::Next() {
  // The state moves by a fixed step on every call and the output is mixed from it, so values
  // depend only on the seed and on how many calls came before.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Plain modulo, so n must be nonzero.
uint32_t TSynthRandom::Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

TSynthMessageSource::TSynthMessageSource(uint64_t seed) : rnd_(seed) {
  // The serial and the start clock are the first two draws from the seed.
  serial_ = static_cast<uint32_t>(rnd_.Next());
  // Somewhere in 2023-2024, so that dates vary between runs with other seeds.
  clock_ = 1672531200 + static_cast<int64_t>(rnd_.Below(365 * 86400));
  // The ring holds at most 500 entries, so with this capacity it never reallocates.
  recent_.reserve(512);
}

int TSynthMessageSource::PersonIndex() {
  // A few regulars write most of the traffic, as in any echo.
  uint32_t n = static_cast<uint32_t>(People().size());
  // 60% of the time one of the first eight people is chosen, otherwise anyone, the eight included;
  // either way two numbers are drawn.
  return static_cast<int>(rnd_.Chance(60) ? rnd_.Below(8) : rnd_.Below(n));
}

std::string TSynthMessageSource::NewMsgId(const TSynthAddress& a) {
  // The serial goes up by one per MSGID, so MSGIDs from one source repeat only after it wraps at
  // 2^32.
  return a.Text() + ' ' + Hex8(serial_++);
}

std::string TSynthMessageSource::Sentence(size_t minWords) {
  const auto& ru = RussianWords();
  const auto& en = EnglishWords();
  std::string s;
  // A sentence has minWords to minWords + 7 words, each Russian with 85% chance and otherwise
  // English.
  size_t words = minWords + rnd_.Below(8);
  for (size_t i = 0; i < words; ++i) {
    const std::string& w = rnd_.Chance(85) ? ru[rnd_.Below(static_cast<uint32_t>(ru.size()))]
                                           : en[rnd_.Below(static_cast<uint32_t>(en.size()))];
    if (!s.empty()) s += ' ';
    s += w;
  }
  // 20% question mark, else 10% exclamation mark, else a period; the second draw is made only when
  // the first fails.
  s += rnd_.Chance(20) ? "?" : (rnd_.Chance(10) ? "!" : ".");
  return s;
}

std::string TSynthMessageSource::Subject() {
  std::string s = Sentence(2);
  // Sentence always ends in one single-byte mark, so pop_back removes exactly that mark. Code page
  // 866 is single-byte, so cutting to 60 bytes never splits a character.
  s.pop_back();  // no final punctuation in subjects
  if (s.size() > 60) s.resize(60);
  return s;
}

std::string TSynthMessageSource::Body(const TThreadRoot* parent, const std::string& to,
                                      size_t target, const TSynthAddress& orig,
                                      const std::string& from, bool echo) {
  std::string b;
  // Without a space, find returns npos and the whole name is kept, as for "All".
  std::string firstName = to.substr(0, to.find(' '));
  b += (rnd_.Chance(50) ? Cp866("Привет, ") : std::string("Hello ")) + firstName + "!\r\r";
  if (parent != nullptr) {
    std::string ini = Initials(parent->from);
    b += ' ';
    b += Cp866("Как-то раз ");
    b += parent->from;
    b += Cp866(" писал(а):\r\r");
    // One to five quoted lines follow, each prefixed with the parent author's initials.
    int quoted = 1 + static_cast<int>(rnd_.Below(5));
    for (int i = 0; i < quoted; ++i) b += ' ' + ini + "> " + Sentence(5) + '\r';
    b += '\r';
  }
  // Text lines wrapped at about 70 columns, paragraphs of 2-6 lines.
  std::string line;
  int inParagraph = 0;
  // target counts the greeting and quotes too, so a reply gets less new text; the last sentence
  // may overshoot the target.
  while (b.size() < target) {
    std::string s = Sentence(4);
    // The line is flushed before a sentence that would push it past 72 bytes; a longer sentence
    // still goes on a line of its own. A paragraph ends after at least two and at most six lines,
    // with the bound drawn anew at each flushed line.
    if (line.size() + s.size() + 1 > 72) {
      b += line + '\r';
      line.clear();
      if (++inParagraph >= 2 + static_cast<int>(rnd_.Below(5))) {
        b += '\r';
        inParagraph = 0;
      }
    }
    if (!line.empty()) line += ' ';
    line += s;
  }
  if (!line.empty()) b += line + '\r';
  // Now and then a line that starts with a dot: it must survive dot-stuffing.
  if (rnd_.Chance(5)) {
    b += '.';
    b += Sentence(2);
    b += '\r';
  }
  if (rnd_.Chance(3)) b += ".\r";
  b += '\r' + Cp866("С уважением, ") + from.substr(0, from.find(' ')) + ".\r\r";
  b += "--- " + Programs()[rnd_.Below(static_cast<uint32_t>(Programs().size()))] + '\r';
  // Only echomail gets an origin line, and it carries the author's full address.
  if (echo) {
    b += " * Origin: " + Origins()[rnd_.Below(static_cast<uint32_t>(Origins().size()))] + " (" +
         orig.Text() + ")\r";
  }
  return b;
}

TSynthMessage TSynthMessageSource::NextEcho() {
  ++number_;
  TSynthMessage m;
  const auto& people = People();
  const TPerson& author = people[PersonIndex()];
  // Each echo message is written 1 to 900 seconds after the previous one, and arrives 60 to 7259
  // seconds after it is written.
  clock_ += 1 + rnd_.Below(900);
  m.written = clock_;
  m.arrived = clock_ + 60 + rnd_.Below(7200);
  m.from = author.name;
  m.orig = author.addr;
  m.dest = TSynthAddress{2, 5020, 0, 0};
  m.msgid = NewMsgId(author.addr);

  const TThreadRoot* parent = nullptr;
  // Once the ring is non-empty, 60% of messages answer an earlier one.
  if (!recent_.empty() && rnd_.Chance(60)) {
    // Mostly answers to fresh messages, sometimes to older ones.
    size_t back = rnd_.Chance(70) ? rnd_.Below(std::min<uint32_t>(20, recent_.size()))
                                  : rnd_.Below(static_cast<uint32_t>(recent_.size()));
    // idx counts back from the newest entry. While the ring fills, recentNext_ equals the size, so
    // with 10 entries and back = 2, idx = (10 + 9 - 2) % 10 = 7. Once the ring is full,
    // recentNext_ is the oldest slot and the slot before it is the newest.
    size_t idx = (recentNext_ + recent_.size() - 1 - back) % recent_.size();
    parent = &recent_[idx];
  }
  std::string subject;
  if (parent != nullptr) {
    m.to = parent->from;
    m.reply = parent->msgid;
    m.replyTo = parent->number;
    // The root's subject has no "Re: ", so replies to replies still carry a single prefix.
    subject = parent->subject;
    m.subject = "Re: " + subject;
  } else {
    // New threads go to "All" 70% of the time, otherwise to a randomly chosen person.
    m.to = rnd_.Chance(70) ? std::string("All") : people[PersonIndex()].name;
    subject = Subject();
    m.subject = subject;
  }
  if (m.subject.size() > 71) m.subject.resize(71);

  // Kludge order is MSGID, REPLY on replies only, PID, TZUTC half of the time, and CHRS.
  m.kludges.emplace_back("MSGID:", m.msgid);
  if (!m.reply.empty()) m.kludges.emplace_back("REPLY:", m.reply);
  m.kludges.emplace_back("PID:", Programs()[rnd_.Below(static_cast<uint32_t>(Programs().size()))]);
  if (rnd_.Chance(50)) m.kludges.emplace_back("TZUTC:", "0300");
  m.kludges.emplace_back("CHRS:", "CP866 2");

  size_t target = 1024 + rnd_.Below(2048);
  // 200 bytes below the target are left for the sign-off, tear and origin lines.
  m.text = Body(parent, m.to, target - 200, m.orig, m.from, true);

  // SEEN-BY: the links of the node this base lives on, and the author's.
  std::string seen = "5020/0 " + std::to_string(m.orig.node) + " 1042 1043 4441 9999";
  m.seenBy.push_back(seen);
  if (rnd_.Chance(50)) m.seenBy.push_back("5030/115 1500 463/68 6000");
  m.path.push_back(m.orig.TwoD() + " 5020/0");
  if (rnd_.Chance(30)) m.path.push_back("5030/115 463/68");

  // Every message is recorded, reply or not, with its subject stored without the prefix.
  TThreadRoot root{number_, m.msgid, m.from, m.orig, subject};
  // The ring grows to 500 entries and then overwrites the oldest; on the 500th push recentNext_
  // becomes 0, which is the oldest slot.
  if (recent_.size() < 500) {
    recent_.push_back(std::move(root));
    recentNext_ = recent_.size() % 500;
  } else {
    recent_[recentNext_] = std::move(root);
    recentNext_ = (recentNext_ + 1) % recent_.size();
  }
  return m;
}

TSynthMessage TSynthMessageSource::NextNetmail(const TSynthAddress& dest, const std::string& to) {
  ++number_;
  TSynthMessage m;
  const TPerson& author = People()[PersonIndex()];
  // Netmail gaps are 1 to 3600 seconds, and arrival is always 60 seconds after writing.
  clock_ += 1 + rnd_.Below(3600);
  m.written = clock_;
  m.arrived = clock_ + 60;
  m.from = author.name;
  m.to = to;
  m.orig = author.addr;
  m.dest = dest;
  m.attr = 0x0001;  // private
  m.subject = Subject();
  m.msgid = NewMsgId(author.addr);
  // INTL takes the addresses without points, destination first; the points go to FMPT and TOPT,
  // each only when nonzero.
  TSynthAddress o = author.addr, d = dest;
  o.point = 0;
  d.point = 0;
  m.kludges.emplace_back("INTL", d.Text() + ' ' + o.Text());
  if (author.addr.point != 0) m.kludges.emplace_back("FMPT", std::to_string(author.addr.point));
  if (dest.point != 0) m.kludges.emplace_back("TOPT", std::to_string(dest.point));
  m.kludges.emplace_back("MSGID:", m.msgid);
  m.kludges.emplace_back("PID:", Programs()[rnd_.Below(static_cast<uint32_t>(Programs().size()))]);
  // Netmail has no parent and no origin line, and its body target is 500 to 2499 bytes.
  m.text = Body(nullptr, to, 500 + rnd_.Below(2000), m.orig, m.from, false);
  m.via.push_back(author.addr.TwoD() + " @20240801.100000.UTC hpt/lnx 1.9.0");
  return m;
}

}  // namespace corvane::tool
