"""The line rules, stated once, in a module that imports nothing: `corvanet
embed --help` shows them with only the package installed."""

LINE_RULES = """\
One document per line. The file is cut at every \\n byte and nothing else
(\\r, U+2028, NEL, form feed and NUL stay inside their line); one \\r just
before the \\n is dropped, so CRLF files read as LF files; bytes that are not
UTF-8 become U+FFFD; a last line without a final \\n is a document too, and
a file that ends with \\n has no empty document after it. A UTF-8 byte order
mark at the very start of the file is dropped from the first line (one
anywhere else is kept as a character). Line numbers count from 0."""

