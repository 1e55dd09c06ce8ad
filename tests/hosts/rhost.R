# An R host: loads the built library and drives the "rhw" family through
# .C, as an R package does: every argument by pointer, texts back as a byte
# count and an address that rhwFreeCharPointer copies into R's own buffer,
# blocks back as an address that rhwFreeRawPointer copies and frees.
#   Rscript rhost.R <path of libquelmarksql.so>   (server from the environment)
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1])
fail <- function(...) { cat("FAIL:", ..., "\n"); quit(status = 1) }
check <- function(cond, what) if (!isTRUE(cond)) fail(what)

logBits <- raw(8)
le8 <- function(n) { r <- raw(8); for (i in 1:8) { r[i] <- as.raw(n %% 256); n <- n %/% 256 }; r }
be8 <- function(n) rev(le8(n))
num8 <- function(r) sum(as.numeric(r) * 256^(0:7))   # little-endian, small values
isZero8 <- function(r) all(r == as.raw(0))

# An error or text handed out as (count, address): copied into R, freed there.
takeText <- function(n, addr) {
  if (n == 0 && isZero8(addr)) return(NULL)
  res <- .C("rhwFreeCharPointer", logBits, as.integer(n), addr, strrep(" ", n - 1))
  res[[4]]
}
takeBlock <- function(n, addr) {
  res <- .C("rhwFreeRawPointer", logBits, as.integer(n), addr, raw(n))
  res[[4]]
}

params <- sprintf('{"host":"%s","dbs_port":"%s","user":"%s","password":"%s","sslmode":"DISABLE","cop":"false"}',
                  Sys.getenv("QM_SERVER_HOST"), Sys.getenv("QM_SERVER_PORT"),
                  Sys.getenv("QM_SERVER_USER"), Sys.getenv("QM_SERVER_PASSWORD"))

r <- .C("rhwParseParams", params, integer(1), raw(8), raw(8), integer(1))
check(r[[2]] == 0 && isZero8(r[[3]]), "rhwParseParams succeeds")
check(r[[5]] %in% c(0L, 1L), "the immediate flag is 0 or 1")

r <- .C("rhwCreateConnection", logBits, "", params, integer(1), raw(8), raw(8))
check(is.null(takeText(r[[4]], r[[5]])), "rhwCreateConnection")
conn <- r[[6]]
check(num8(conn) > 0, "a connection handle")
r <- .C("rhwPingConnection", logBits, conn, integer(1))
check(r[[3]] == 1, "ping answers 1")

run <- function(sql, block = charToRaw("Z")) {
  r <- .C("rhwCreateRows", logBits, conn, sql, le8(length(block)), block, integer(1), raw(8), raw(8))
  list(err = takeText(r[[6]], r[[7]]), rows = r[[8]])
}
closeRows <- function(rows) {
  r <- .C("rhwCloseRows", logBits, rows, integer(1), raw(8))
  takeText(r[[3]], r[[4]])
}

x <- run("CREATE TABLE r_t (id INTEGER, name VARCHAR(10), big BIGINT)")
check(is.null(x$err), paste("CREATE TABLE:", x$err))
check(is.null(closeRows(x$rows)), "close rows")

# Little-endian bind values; R's 64-bit integers travel as decimal text.
txt <- function(tag, s) c(charToRaw(tag), le8(nchar(s, type = "bytes")), charToRaw(s))
int4 <- function(n) c(charToRaw("I"), writeBin(as.integer(n), raw(), size = 4, endian = "little"))
block <- c(int4(1), txt("S", "alpha"), txt("L", "-7"), charToRaw("Z"),
           int4(2), txt("S", "beta"), txt("L", "9007199254740993"), charToRaw("Z"), charToRaw("Z"))
x <- run("INSERT INTO r_t VALUES (?, ?, ?)", block)
check(is.null(x$err), paste("INSERT:", x$err))
invisible(closeRows(x$rows))

x <- run("SELECT id, name, big FROM r_t ORDER BY id")
check(is.null(x$err), paste("SELECT:", x$err))
rows <- x$rows

# Reads one little-endian row; returns list(values, next position).
readRow <- function(b, pos) {
  vals <- list()
  repeat {
    tag <- rawToChar(b[pos]); pos <- pos + 1
    if (tag == "Z") return(list(vals = vals, pos = pos))
    if (tag == "N") { vals <- c(vals, list(NULL)); next }
    if (tag == "I") {
      vals <- c(vals, readBin(b[pos:(pos + 3)], "integer", size = 4, endian = "little")); pos <- pos + 4; next
    }
    if (tag == "D") {
      vals <- c(vals, readBin(b[pos:(pos + 7)], "double", size = 8, endian = "little")); pos <- pos + 8; next
    }
    n <- num8(b[pos:(pos + 7)]); pos <- pos + 8
    s <- if (n > 0) rawToChar(b[pos:(pos + n - 1)]) else ""
    pos <- pos + n
    vals <- c(vals, s)
  }
}

fetch <- function(desired) {
  r <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), be8(desired), raw(8), raw(8))
  err <- takeText(r[[3]], r[[4]])
  check(is.null(err), paste("rhwFetchRows:", err))
  n <- num8(r[[7]])
  list(count = num8(r[[5]]), bytes = n, block = if (n > 0) takeBlock(n, r[[8]]) else NULL)
}

# The metadata of the current result, read while its cursor is open.
r <- .C("rhwResultMetaData", logBits, rows, integer(1), raw(8), raw(8), integer(1), raw(8))
check(r[[3]] == 0, "metadata")
meta <- takeBlock(r[[6]], r[[7]])
check(rawToChar(meta[1]) == "S" && rawToChar(meta[length(meta)]) == "Z", "metadata block")
nameLen <- sum(as.numeric(meta[2:9]) * 256^(7:0))   # big-endian even for R
check(rawToChar(meta[10:(9 + nameLen)]) %in% c("id", "ID"), "first column name, big-endian length")

f <- fetch(1)
check(f$count == 1, "one row as desired")
one <- readRow(f$block, 1)
check(one$vals[[1]] == 1 && one$vals[[2]] == "alpha" && one$vals[[3]] == "-7", "first row")
check(rawToChar(f$block[one$pos]) == "Z" && one$pos == length(f$block), "the block ends with one more Z")
# A count other than -1 (all) and 0 or more is refused; no row is taken.
for (bad in c(-2, -2^63)) {
  r <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), be8(bad), raw(8), raw(8))
  err <- takeText(r[[3]], r[[4]])
  check(!is.null(err) && grepl("desired row count", err, fixed = TRUE) && isZero8(r[[8]]),
        paste("desired row count", bad, "refused:", err))
}
r <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), as.raw(rep(255, 8)), raw(8), raw(8))
check(r[[3]] == 0, "fetch all")
f <- list(count = num8(r[[5]]), block = takeBlock(num8(r[[7]]), r[[8]]))
two <- readRow(f$block, 1)
check(f$count == 1 && two$vals[[3]] == "9007199254740993", "the 64-bit integer comes back exact as text")
f <- fetch(5)
check(f$count == 0 && f$bytes == 0 && is.null(f$block), "after the end: no rows, no block")

r <- .C("rhwNextResult", logBits, rows, integer(1), raw(8), "?")
check(r[[3]] == 0 && r[[5]] == "N", "no next result")
check(is.null(closeRows(rows)), "close rows")
err <- closeRows(rows)
check(!is.null(err) && grepl("[Error 297]", err, fixed = TRUE), "second close answers 297")

r <- .C("rhwGetRandomBytes", logBits, 16L, integer(1), raw(8), raw(8))
check(r[[3]] == 0, "random bytes")
check(length(takeBlock(16, r[[5]])) == 16, "16 random bytes copied into R")

invisible(closeRows(run("DROP TABLE r_t")$rows))
r <- .C("rhwCloseConnection", logBits, conn, integer(1), raw(8))
check(is.null(takeText(r[[3]], r[[4]])), "close connection")
r <- .C("rhwCloseConnection", logBits, conn, integer(1), raw(8))
err <- takeText(r[[3]], r[[4]])
check(grepl("is not a valid connection pool handle", err, fixed = TRUE), "second close answers 299")
cat("rhost: all checks passed\n")
