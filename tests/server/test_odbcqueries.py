"""The ODBC layer's internal queries: current database, user, restricted words, language mode."""
import unittest

from support import USER, ServerCase


class OdbcQueriesTest(ServerCase):
    server_kwargs = {"settings": {"OdbcRestrictedWords": ["ABSOLUTE", "WIDGET", "WIDGET"],
                                  "LanguageSupportMode": "Standard"}}

    def first_column(self, c, text):
        res, err = c.query(text)
        self.assertIsNone(err, err)
        return [r[0] for r in res[0]["rows"]]

    def test_answers(self):
        c = self.logged_on()
        self.assertEqual(self.first_column(c, "SELECT DATABASE"), [USER])
        c.query("DATABASE other")
        self.assertEqual(self.first_column(c, "select  database"), ["other"])
        self.assertEqual(self.first_column(c, "SELECT USER"), [USER])
        self.assertEqual(self.first_column(c, "/* ODBC SQLGetInfo InfoType=SQL_KEYWORDS */ "
                                              "SELECT restricted_word FROM SYSLIB.SQLRestrictedWords"),
                         ["ABSOLUTE", "WIDGET", "WIDGET"])
        self.assertEqual(self.first_column(c, "SELECT InfoData FROM SYX.SYXInfo "
                                              "WHERE InfoKey='LANGUAGE SUPPORT MODE'"), ["Standard"])

    def test_other_texts_are_plain_sql(self):
        c = self.logged_on()
        _, err = c.query("SELECT USER FROM nowhere")
        self.assertIsNotNone(err)


class NoLanguageModeTest(ServerCase):
    server_kwargs = {"settings": {"LanguageSupportMode": ""}}

    def test_no_row(self):
        c = self.logged_on()
        res, err = c.query("SELECT InfoData FROM SYX.SYXInfo WHERE InfoKey='LANGUAGE SUPPORT MODE'")
        self.assertIsNone(err, err)
        self.assertEqual(res[0]["rows"], [])


if __name__ == "__main__":
    unittest.main()
