#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The timestamp and posix_locale targets read their input through
FuzzedDataProvider, so their seeds are encoded the way it decodes them:
strings from the front, numbers and flags from the back.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    """Builds the bytes that FuzzedDataProvider reads back as given."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the values are read

    def string(self, text):
        data = text.encode() if isinstance(text, str) else bytes(text)
        self.front += data.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def raw(self, data):
        self.front += data
        return self

    def byte(self, value):
        self.back.append(value & 0xFF)
        return self

    def flag(self, value):
        return self.byte(1 if value else 0)

    def int32(self, value):
        self.back += struct.pack(">I", (value + 2**31) % 2**32)
        return self

    def in_range(self, low, high, value):
        span = high - low
        width = (span.bit_length() + 7) // 8
        self.back += (value - low).to_bytes(width, "big")
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def text_lines():
    cases = {
        "crlf": "Software\\Example\\Package\r\n",
        "lf": "first\nsecond\n",
        "cr": "first\rsecond\r",
        "mixed": "a\r\n\r\nb\n\rc\r\r\nd",
        "no-last-end": "a\r\nb",
        "zero-byte": b"SOFTWARE\\Pkg\r\n\x00rest\r\n",
        "zero-first": b"\x00SOFTWARE\\Pkg",
        "blank-lines": " \r\n\t\r\n  Software\\Pkg \t\r\n",
        "bom": b"\xef\xbb\xbfSOFTWARE\\Pkg\r\n",
        "cp1251": b"\xcf\xee\xec\xe8\xeb\xea\xe0\r\n\xa0\r\n",
        "log": "15.12.2026 9:30:02\r\nCopying the files of Upgrade to the "
               "Working Directory...\r\nSource path = C:\\Temp\\Upd\r\n\r\n"
               "\r\n04.10.2011 9:05:07\nПомилка під час копіювання файлу a.dll.\n",
        "control": b"\x01\x1f key \x7f\x20\r",
        "only-ends": "\r\n\n\r\r\n",
    }
    for name, text in cases.items():
        write("text_lines_fuzzer", name, text)


def command_line():
    cases = {
        "update": "korvane.exe update",
        "quoted-program": '"C:\\Program Files\\Upd\\korvane.exe" /update',
        "empty-quotes": 'korvane.exe "" ""\t',
        "quotes-then-word": 'korvane.exe "" x',
        "unclosed": 'korvane.exe "x',
        "quoted-blank": 'korvane.exe " "',
        "four-quotes": 'korvane.exe """"',
        "control": b"korvane.exe\x01x",
        "argv-update": b"/tmp/upd/korvane\x00update",
        "argv-empty": b"/tmp/upd/korvane\x00",
        "argv-empty-then-word": b"korvane\x00\x00x",
        "argv-quote": b'korvane\x00"',
        "argv-blank-name": b"\x00 \x00",
        "argv-quoted-words": b'korvane\x00"a b"\x00\t',
    }
    for name, text in cases.items():
        write("command_line_fuzzer", name, text)


ENGLISH_DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
UKRAINIAN_DAYS = ["нд", "пн", "вт", "ср", "чт", "пт", "сб"]
UKRAINIAN_MONTHS = ["січня", "лютого", "березня", "квітня", "травня",
                    "червня", "липня", "серпня", "вересня", "жовтня",
                    "листопада", "грудня"]


def settings(picture, date_sep, time_sep, zero, clock_24, before, am, pm,
             days, months, t):
    """One input of the timestamp target's TimestampText branch."""
    data = Input().flag(True)
    for value in t:
        data.int32(value)
    data.string(picture)
    for sep in (date_sep, time_sep):
        data.in_range(0, 1, len(sep))
        data.raw(sep.encode())
    data.flag(zero).flag(clock_24).flag(before)
    data.string(am).string(pm)
    for name in days + days + months + months:
        data.string(name)
    return data.bytes()


def timestamp():
    morning = (2011, 10, 4, 9, 5, 7, 250)
    midnight = (2011, 10, 4, 0, 0, 0, 0)
    evening = (2026, 12, 15, 21, 30, 2, 0)
    en_months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                 "Sep", "Oct", "Nov", "Dec"]
    cases = {
        "dd.MM.yyyy": ("dd.MM.yyyy", ".", ":", False, True, False, "", "",
                       ENGLISH_DAYS, en_months, morning),
        "default-m-d-yy": ("m/d/yy", "/", ":", False, False, False, "am",
                           "pm", ENGLISH_DAYS, en_months, evening),
        "quoted": ("'quoted' d", "/", ":", True, False, True, "AM", "PM",
                   ENGLISH_DAYS, en_months, morning),
        "double-quoted": ('"dddd, mmmm d"', "-", ".", False, True, False, "",
                          "", ENGLISH_DAYS, en_months, morning),
        "long-names": ("dddd, mmmm d, yyyy", "/", ":", False, False, False,
                       "дп", "пп", UKRAINIAN_DAYS, UKRAINIAN_MONTHS, evening),
        "unclosed-quote": ("dd/mm 'yy", "", "", True, True, False, "", "",
                           ENGLISH_DAYS, en_months, morning),
        "runs": ("ddddd MMMMM yyyyy y Y D", ".", ":", False, False, True,
                 "", "", ENGLISH_DAYS, en_months, midnight),
        "time-separator": ("yyyy-MM-dd:hh", "-", ":", True, True, False, "",
                           "", ENGLISH_DAYS, en_months, morning),
        "before-1980": ("d/m/yyyy", "/", ":", False, False, False, "am", "pm",
                        ENGLISH_DAYS, en_months, (1601, 1, 1, 0, 0, 1, 0)),
        "after-2107": ("ddd d mmm yyyy", "/", ":", False, False, False, "am",
                       "pm", ENGLISH_DAYS, en_months,
                       (30828, 9, 14, 2, 48, 5, 477)),
        "empty-picture": ("", "", "", False, False, False, "", "",
                          ["", "", "", "", "", "", ""], [""] * 12, morning),
        # The weekday of a year or day near the ends of int once overflowed.
        "regression-weekday-last-year": (
            "ddd dd.MM.yyyy", ".", ":", False, True, False, "", "",
            ENGLISH_DAYS, en_months, (2**31 - 1, 12, 31, 23, 59, 59, 999)),
        "regression-weekday-extremes": (
            "dddd", "", "", False, False, False, "", "", ENGLISH_DAYS,
            en_months, (-2**31, 1, -2**31, -2**31, 0, 0, 0)),
    }
    for name, c in cases.items():
        write("timestamp_fuzzer", name, settings(*c))

    def items(values):
        """One input of the BuildRegionalSettings branch."""
        data = Input().flag(False)
        for value in values:
            data.flag(value is not None)
            if value is not None:
                data.string(value)
        return data.bytes()

    none = [None] * 8
    write("timestamp_fuzzer", "items-uk",
          items(["dd.MM.yyyy", ".", ":", "0", "1", "0", "", ""] +
                UKRAINIAN_DAYS + [None] * 7 + [None] * 12 + UKRAINIAN_MONTHS))
    write("timestamp_fuzzer", "items-numbers",
          items(["m/d/yy", "--", "", " -1", "+2", "99999999999", "AM", "PM"]))
    write("timestamp_fuzzer", "items-none", items(none))
    write("timestamp_fuzzer", "items-not-numbers",
          items(["", "/", ".", "abc", "1x", "\t7", None, None]))


def posix_locale():
    def formats(d_fmt, t_fmt, t_fmt_ampm, date=(2009, 11, 28), names=()):
        data = Input().string(d_fmt).string(t_fmt).string(t_fmt_ampm)
        data.in_range(1000, 9999, date[0])
        data.in_range(10, 12, date[1])
        data.in_range(10, 28, date[2])
        for name in names:
            data.string(name)
        return data.bytes()

    uk = ["дп", "пп"] + UKRAINIAN_DAYS * 2 + UKRAINIAN_MONTHS * 2
    cases = {
        "c": ("%m/%d/%y", "%H:%M:%S", "%I:%M:%S %p"),
        "uk": ("%d.%m.%Y", "%T", ""),
        "iso": ("%F", "%R", ""),
        "us-composite": ("%D", "%r", "%I:%M:%S %p"),
        "long": ("%A, %d %B %Y", "%l:%M:%S %P", "%l:%M:%S %P"),
        "abbreviated": ("%a %e %b %Y", "%p %I:%M:%S", "%p %I:%M:%S"),
        "no-padding": ("%-d.%-m.%Y", "%k.%M.%S", ""),
        "literals": ("%d.%m.%Y г.", "%H:%M:%S", ""),
        "quotes": ("%d'%m\"%Y/", "%H:%M", ""),
        "slash-not-separator": ("%d.%m.%Y/", "%H:%M:%S", ""),
        # A colon in the date once came out as the time separator.
        "regression-colon-in-date": ("%d.%m:%Y", "%H.%M.%S", ""),
        "percent": ("%Y%%%m%n%t%d", "%I %p", ""),
        "cjk": ("%Y年%m月%d日", "%H時%M分%S秒", ""),
        "untranslatable": ("%d%e %C %j %5d %_d", "%H %r", "%r"),
        "trailing-percent": ("%d.%m.%", "%H:%M:%-", ""),
        "names-uk": ("%d %B %Y", "%T", "", (2011, 10, 14), uk),
    }
    for name, c in cases.items():
        write("posix_locale_fuzzer", name, formats(*c))


def utf16(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


def reg_file():
    v5 = "Windows Registry Editor Version 5.00\r\n\r\n"
    cases = {
        "regedit4": "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example"
                    "\\Package]\r\n\"Path\"=\"C:\\\\Apps\\\\Pkg\"\r\n",
        "version5": v5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Package]\n"
                    "\"Path\"=\"/opt/example-package\"\n",
        "utf16": utf16(v5 + "[HKEY_LOCAL_MACHINE\\Software\\Пакет]\r\n"
                       "\"Path\"=\"D:\\\\Програми\"\r\n@=\"default\"\r\n"),
        "utf16-odd": utf16(v5 + "[HKLM\\A]\r\n\"Path\"=\"x\"") + b"\x41",
        "utf16-surrogates": b"\xff\xfe" + (v5 + "[HKLM\\A]\r\n\"").encode(
            "utf-16-le") + b"\x00\xd8\x00\xdc\x00\xd8A\x00\"\x00=\x00\"\x00"
            b"\"\x00",
        "bom-utf8": b"\xef\xbb\xbf" + (v5 + "[HKLM\\Software\\Pkg]\r\n"
                                       "\"Path\"=\"/opt/pkg\"\r\n").encode(),
        "expand-sz-v5": v5 + "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
                        "\"Path\"=hex(2):25,00,50,00,4b,00,47,00,25,00,00,00"
                        "\r\n",
        "expand-sz-v4": "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
                        "\"Path\"=hex(2):2f,6f,70,74,00\r\n",
        "continuation": v5 + "[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
                        "\"Path\"=hex(2):2f,00,6f,00,\\\r\n  70,00,74,00,\\\r\n"
                        "  00,00\r\n\"Bin\"=hex:01,02 \\\r\n 03\r\n",
        "types": v5 + "[HKLM\\Software\\Pkg]\r\n\"D\"=dword:0000ffff\r\n"
                 "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                 "\"M\"=hex(7):61,00,00,00,00,00\r\n\"E\"=hex:\r\n"
                 "\"gone\"=-\r\n",
        "escapes": "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
                   "\"Pa\\\"th\"=\"a\\\\b \\\"c\\\"\"\n",
        "comments-and-roots": "; leading comment\r\n" + v5 +
                              "; comment\r\n[HKEY_CURRENT_USER\\Software\\Pkg]"
                              "\r\n\"Path\"=\"/home\"\r\n[-HKEY_LOCAL_MACHINE"
                              "\\Software\\Old]\r\n[HKEY_LOCAL_MACHINE]\r\n"
                              "@=\"root\"\r\n",
        "case": "REGEDIT4\n[hklm\\SOFTWARE\\PKG]\n\"PATH\"=\"/opt/a\"\n"
                "[HKLM\\software\\pkg\\Sub\\Deeper]\n\"path\"=\"/opt/b\"\n",
        "cr-only": "REGEDIT4\r[HKLM\\Software\\Pkg]\r\"Path\"=\"/opt\"\r",
        "bad-no-header": "[HKLM\\Software\\Pkg]\n\"Path\"=\"x\"\n",
        "bad-empty-part": "REGEDIT4\n[HKLM\\Software\\\\Pkg]\n",
        "bad-value": "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\n"
                     "\"Path\"=bad\n",
        "bad-escape": "REGEDIT4\n[HKLM\\A]\n\"Path\"=\"a\\nb\"\n",
        "bad-continuation": v5 + "[HKLM\\A]\n\"B\"=hex:01,\\",
        "bad-hex-type": v5 + "[HKLM\\A]\n\"B\"=hex(1ffffffff):00\n",
        "hex4-any-size": "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Pkg]\r\n"
                         "\"Path\"=hex(4):2f,6f,70,74,00\r\n",
        "zero-bytes": b"REGEDIT4\r\n[HKLM\\A\x00B]\r\n\"P\x00\"=\"\x00\"\r\n",
        "empty": "",
    }
    for name, text in cases.items():
        write("reg_file_fuzzer", name, text)


if __name__ == "__main__":
    text_lines()
    command_line()
    timestamp()
    posix_locale()
    reg_file()
