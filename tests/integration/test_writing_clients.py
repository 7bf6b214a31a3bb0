"""Posts and mail as today's clients write them: messages built with Python's
email package the way Thunderbird, neomutt, slrn, tin and others send them,
posted with nntplib and mailed with smtplib, arrive in the packet as the user
wrote them, in code page 866."""
import email
import email.policy
import glob
import os
import smtplib
import subprocess
import textwrap
import unittest
import warnings
from email.header import Header
from email.message import EmailMessage
from email.policy import SMTP

from corvane_harness import TOOL, WAIT_LIMIT
from test_nntp_post import make_node, packets, kludge

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nntplib

# What code page 866 cannot hold comes out in these close forms.
CLOSE_FORMS = str.maketrans({"«": "<<", "»": ">>", "—": "--", "€": "EUR"})


def cp866(text):
    """The packet's bytes for `text` (as corvane-tool shows them: one
    character per byte). 0x8D, the letter Н, is written H."""
    return text.translate(CLOSE_FORMS).encode("cp866").replace(b"\x8d", b"H").decode("latin-1")


TEXT = "Привет! Новый ёжик — «ёлка» за €5."
TEXT_KOI = "Привет! Новый ёжик и ёлка."  # what KOI8-R can hold
NAME = "Холли Голд"
TO_NAME = "Сисоп"
PDF = bytes(range(256)) * 48 + b"x" * 57  # 12,345 bytes


def message(user_agent, subject, charset="utf-8", agent_header="User-Agent", from_name=NAME):
    m = EmailMessage(policy=SMTP)
    m[agent_header] = user_agent
    m.sent = (subject, from_name, charset, user_agent)
    return m


def raw(m):
    """The message as sent. Subject, From and To are written here, encoded
    in the case's charset (the email package would re-encode them in UTF-8,
    and its address parser would mangle the FTN address in To)."""
    subject, from_name, charset, _ = m.sent

    def encoded(text):
        return Header(text, charset).encode(linesep="\r\n")

    head = ("From: %s <holly@example.com>\r\nTo: %s <2:9999/1>\r\nNewsgroups: fido7.TALK\r\nSubject: %s\r\n"
            % (encoded(from_name), encoded(TO_NAME), encoded(subject)))
    return head.encode("ascii") + m.as_bytes()


def thunderbird_flowed():
    m = message("Mozilla Thunderbird", "Привет из Thunderbird")
    m.set_content(TEXT[:20] + " \r\n" + TEXT[20:] + "\r\n> цитата \r\n> дальше\r\n-- \r\nподпись\r\n",
                  charset="utf-8", cte="8bit")
    m.set_param("format", "flowed")
    return m, [TEXT, "> цитата дальше", "-- ", "подпись"]


def neomutt_qp():
    m = message("NeoMutt/20231103", "Привет из neomutt")
    m.set_content(TEXT + "\r\n", charset="utf-8", cte="quoted-printable")
    return m, [TEXT]


def slrn_base64():
    m = message("slrn/1.0.3 (Linux)", "Привет из slrn")
    m.set_content(TEXT + "\r\nвторая строка\r\n", charset="utf-8", cte="base64")
    return m, [TEXT, "вторая строка"]


def windows_1251():
    m = message("The Bat! (v9.0)", "Привет в windows-1251", charset="windows-1251", agent_header="X-Mailer")
    m.set_content(TEXT + "\r\n", charset="windows-1251", cte="8bit")
    return m, [TEXT]


def tin_koi8r():
    m = message('tin/2.6.2-20221224 ("Pittyvaich") (Linux/6.1 (x86_64))', "Привет из tin", charset="koi8-r")
    m.set_content(TEXT_KOI + "\r\n", charset="koi8-r", cte="8bit")
    return m, [TEXT_KOI]


def flowed_delsp():
    m = message("Mozilla Thunderbird", "Привет DelSp")
    m.set_content("Длинное сло \r\nво целиком\r\n", charset="utf-8", cte="8bit")
    m.set_param("format", "flowed")
    m.set_param("delsp", "yes")
    return m, ["Длинное слово целиком"]


def neomutt_attachment():
    m = message("NeoMutt/20231103", "Отчёт во вложении")
    m.set_content(TEXT + "\r\n", charset="utf-8", cte="8bit")
    m.add_attachment(PDF, maintype="application", subtype="pdf", filename="report.pdf")
    return m, [TEXT, "", "[attachment report.pdf, 12,345 bytes, not carried]"]


def thunderbird_alternative():
    m = message("Mozilla Thunderbird", "Привет в HTML")
    m.set_content(TEXT + "\r\n", charset="utf-8", cte="quoted-printable")
    m.add_alternative("<html><body><p><b>HTML</b> " + TEXT + "</p></body></html>\r\n", subtype="html")
    return m, [TEXT]


def html_only():
    m = message("Mozilla Thunderbird", "Только HTML")
    m.set_content("<html><body><p>" + TEXT + "</p><p>Абзац&nbsp;2</p></body></html>\r\n", subtype="html",
                  charset="utf-8", cte="base64")
    return m, [TEXT, "", "Абзац 2"]


LONG_SUBJECT = ("Очень длинная тема письма номер " * 7)[:200]


def folded_subject():
    m = message("Mozilla Thunderbird", LONG_SUBJECT)
    m.set_content(TEXT + "\r\n", charset="utf-8", cte="8bit")
    return m, ["Subject: " + LONG_SUBJECT, "", TEXT]


def windows_1251_name():
    m = message("Mozilla Thunderbird", "Имя в windows-1251", charset="windows-1251", from_name="Сергей Петров")
    m.set_content(TEXT + "\r\n", charset="utf-8", cte="8bit")
    return m, [TEXT]


CASES = [thunderbird_flowed, neomutt_qp, slrn_base64, windows_1251, tin_koi8r, flowed_delsp, neomutt_attachment,
         thunderbird_alternative, html_only, folded_subject, windows_1251_name]


class WritingClientsTest(unittest.TestCase):
    def setUp(self):
        self.node = make_node()
        self.node.start()

    def tearDown(self):
        self.node.close()

    def take_message(self):
        pk = packets(self.node)
        for path in glob.glob(self.node.path("out/*.pkt")):
            os.remove(path)
        self.assertEqual(len(pk), 1)
        (_, msgs), = pk
        self.assertEqual(len(msgs), 1)
        return msgs[0]

    def post(self, data):
        with nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], timeout=WAIT_LIMIT) as c:
            c.post(data)
        return self.take_message()

    def mail(self, data):
        with smtplib.SMTP("127.0.0.1", self.node.ports["smtp"], timeout=WAIT_LIMIT) as s:
            s.ehlo()
            s.mail("holly@example.com")
            # smtplib's own rcpt() would run "2:9999/1" through an RFC 822 parser
            self.assertEqual(s.docmd("RCPT", "TO:<2:9999/1>")[0], 250)
            s.data(data)
        return self.take_message()

    def test_clients_posts_and_mail_arrive_as_written(self):
        for case in CASES:
            m, lines = case()
            data = raw(m)
            subject, from_name, _, agent = m.sent
            for how in ("post", "mail"):
                with self.subTest(case=case.__name__, how=how):
                    got = self.post(data) if how == "post" else self.mail(data)
                    self.assertEqual(got["subject"], cp866(subject)[:71])
                    self.assertEqual(got["from"], cp866(from_name))
                    self.assertEqual(got["to"], cp866(TO_NAME))
                    self.assertEqual(got["body"].split("\r"), [cp866(l) for l in lines])
                    self.assertEqual(kludge(got, "CHRS"), "CP866 2")
                    self.assertEqual(got["tear"], agent)
                    self.assertNotIn("Content-Type", got["body"])

    def test_nothing_in_a_post_or_mail_passes_for_a_kludge(self):
        data = (b"From: a@example.org\r\nTo: Sysop <2:9999/1>\r\nNewsgroups: fido7.TALK\r\nSubject: s\r\n"
                b"X-Foo: a\x01REPLYADDR boss@bank.example\r\n\r\n"
                b"\x01MSGID: 1:1/1 12345678\r\ntext\r\n--- fake tear\r\n")
        for how in ("post", "mail"):
            with self.subTest(how=how):
                got = self.post(data) if how == "post" else self.mail(data)
                self.assertEqual(kludge(got, "RFC-X-Foo"), "a REPLYADDR boss@bank.example")
                self.assertEqual([v for k, v in got["kludges"] if k.startswith("REPLYADDR")],
                                 ["a@example.org"] if how == "post" else [])
                self.assertNotIn("1:1/1 12345678", [v for k, v in got["kludges"]])
                self.assertEqual(got["body"].split("\r"), ["@MSGID: 1:1/1 12345678", "text", "-+- fake tear"])

    def test_utf8_post_reads_back_as_written(self):
        # Everything here exists in code page 866; the capital letter EN
        # (0x8D there) does not come back, see docs/posting.md.
        para = ("Это длинный абзац, который клиент переносит по ширине строки, а шлюз собирает обратно "
                "в одну строку: съешь же ещё этих мягких французских булок да выпей чаю, №1.")
        lines = [para, "", "> цитата из письма", "Ёлка, ёжик и ЁЖ."]
        subject = "Проверка: туда и обратно"
        m = message("Mozilla Thunderbird", subject)
        wrapped = " \r\n".join(textwrap.wrap(para, 60))  # flowed: a blank ends every line but the last
        m.set_content("\r\n".join([wrapped] + lines[1:]) + "\r\n", charset="utf-8", cte="quoted-printable")
        m.set_param("format", "flowed")
        with nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], timeout=WAIT_LIMIT) as c:
            c.post(raw(m))
        pkt, = glob.glob(self.node.path("out/*.pkt"))
        subprocess.run([TOOL, "toss", pkt, self.node.path("bases/talk")], check=True, capture_output=True,
                       timeout=60)

        # A reader that takes the article's charset at its word.
        with nntplib.NNTP("127.0.0.1", self.node.ports["nntp"], timeout=WAIT_LIMIT) as c:
            c.login("Ivan Petrov", "secret", usenetrc=False)
            _, _, _, last, _ = c.group("fido7.TALK")
            _, info = c.article(last)
        got = email.message_from_bytes(b"\r\n".join(info.lines) + b"\r\n", policy=email.policy.default)
        self.assertEqual(str(got["Subject"]), subject)
        self.assertEqual(got["From"].addresses[0].display_name, NAME)
        text = got.get_content().replace("\r\n", "\n").split("\n")
        if got.get_param("format") == "flowed":
            # RFC 3676 reading: unstuff, join soft-broken lines (their blank
            # stays unless DelSp=yes).
            delsp = str(got.get_param("delsp", "no")).lower() == "yes"
            joined, paragraph = [], None
            for l in text:
                l = l[1:] if l.startswith(" ") else l
                soft = l.endswith(" ") and l != "-- "
                paragraph = (paragraph or "") + (l[:-1] if soft and delsp else l)
                if not soft:
                    joined.append(paragraph)
                    paragraph = None
            text = joined + ([paragraph] if paragraph is not None else [])
        self.assertEqual(text[:len(lines)], lines)


if __name__ == "__main__":
    unittest.main()
