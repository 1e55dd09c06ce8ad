# By hand (exchange_cancel_sweep.sh, case r): a fetch through the R family
# whose Continue answer the server holds (step fault hold on "CONTINUE",
# armed from a second connection), ended by the connection's
# request_timeout=1, and a request whose answer the server drips (a byte at
# a time), cut off by it. Each trial runs with auto-commit off after a row
# of its own went into mk. Judged: the call ends within 2 s of its bound;
# the held fetch answers 531 and then the next request works and the commit
# puts the row in (a second connection sees it); the dripped request says
# that the connection is lost (08S01) and that the open transaction ended,
# and the row is not in. One line a trial; the last line "N passed, N failed".
#   Rscript rfetchcancel.R <path of libquelmarksql.so> <trials>
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1])
trials <- if (length(args) > 1) as.integer(args[2]) else 3L
logBits <- raw(8)
le8 <- function(n) { r <- raw(8); for (i in 1:8) { r[i] <- as.raw(n %% 256); n <- n %/% 256 }; r }
be8 <- function(n) rev(le8(n))
num8 <- function(r) sum(as.numeric(r) * 256^(0:7))
isZero8 <- function(r) all(r == as.raw(0))
takeText <- function(n, addr) {
  if (n == 0 && isZero8(addr)) return(NULL)
  .C("rhwFreeCharPointer", logBits, as.integer(n), addr, strrep(" ", n - 1))[[4]]
}
takeBlock <- function(n, addr) .C("rhwFreeRawPointer", logBits, as.integer(n), addr, raw(n))[[4]]
base <- sprintf('"host":"%s","dbs_port":"%s","user":"%s","password":"%s","sslmode":"DISABLE","cop":"false"',
                Sys.getenv("QM_SERVER_HOST"), Sys.getenv("QM_SERVER_PORT"),
                Sys.getenv("QM_SERVER_USER"), Sys.getenv("QM_SERVER_PASSWORD"))
connect <- function(extra = "") {
  r <- .C("rhwCreateConnection", logBits, "", paste0("{", base, extra, "}"), integer(1), raw(8), raw(8))
  err <- takeText(r[[4]], r[[5]])
  if (!is.null(err)) { cat("FAIL: connect:", substr(err, 1, 300), "\n"); quit(status = 1) }
  r[[6]]
}
closeConn <- function(conn) invisible(.C("rhwCloseConnection", logBits, conn, integer(1), raw(8)))
closeRows <- function(rows) {
  if (isZero8(rows)) return(NULL)
  r <- .C("rhwCloseRows", logBits, rows, integer(1), raw(8))
  takeText(r[[3]], r[[4]])
}
run <- function(conn, sql) {
  r <- .C("rhwCreateRows", logBits, conn, sql, le8(1), charToRaw("Z"), integer(1), raw(8), raw(8))
  list(err = takeText(r[[6]], r[[7]]), rows = r[[8]])
}
runOk <- function(conn, sql) {
  x <- run(conn, sql)
  if (!is.null(x$err)) { cat("FAIL:", sql, ":", substr(x$err, 1, 300), "\n"); quit(status = 1) }
  invisible(closeRows(x$rows))
}
# The first error of every fetch (NULL at the end of the rows).
fetchAll <- function(rows) {
  repeat {
    r <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), be8(100), raw(8), raw(8))
    err <- takeText(r[[3]], r[[4]])
    if (!is.null(err)) return(err)
    n <- num8(r[[7]])
    if (n > 0) takeBlock(n, r[[8]]) else return(NULL)
  }
}
# The first column of the first row as a number (a COUNT(*)), NA on failure.
count <- function(conn, sql) {
  x <- run(conn, sql)
  if (!is.null(x$err)) return(NA)
  r <- .C("rhwFetchRows", logBits, x$rows, integer(1), raw(8), raw(8), be8(1), raw(8), raw(8))
  err <- takeText(r[[3]], r[[4]])
  n <- num8(r[[7]])
  b <- if (n > 0) takeBlock(n, r[[8]]) else NULL
  closeRows(x$rows)
  if (!is.null(err) || is.null(b)) return(NA)
  tag <- rawToChar(b[1])
  if (tag == "I") return(readBin(b[2:5], "integer", size = 4, endian = "little"))
  if (tag == "L" || tag == "S") {
    len <- sum(as.numeric(b[2:9]) * 256^(0:7))
    return(as.numeric(rawToChar(b[10:(9 + len)])))
  }
  if (tag == "D") return(readBin(b[2:9], "double", size = 8, endian = "little"))
  NA
}

judge <- connect()
runOk(judge, "CREATE TABLE mk (a INTEGER)")
runOk(judge, "CREATE TABLE rc (a INTEGER)")
runOk(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))")
for (k in 1:40) runOk(judge, sprintf("INSERT INTO big VALUES (%d, '%s')", k, strrep("x", 150)))

passed <- 0L; failed <- 0L; n <- 0L
for (exchange in c("fetch", "drip")) for (t in 0:trials) {
  n <- n + 1L
  faults <- character(0)
  conn <- connect(',"request_timeout":"1"')
  runOk(conn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}")
  runOk(conn, sprintf("INSERT INTO mk VALUES (%d)", n))
  t0 <- Sys.time()
  if (exchange == "fetch") {
    runOk(judge, "QM_STEP_FAULT hold 1 CONTINUE")
    x <- run(conn, "SELECT a, b FROM big ORDER BY a")
    err <- if (is.null(x$err)) fetchAll(x$rows) else x$err
  } else {
    runOk(judge, "QM_STEP_FAULT drip 1 INSERT INTO rc")
    x <- run(conn, sprintf("INSERT INTO rc VALUES (%d)", n))
    err <- x$err
  }
  took <- as.numeric(Sys.time() - t0, units = "secs")
  e2 <- closeRows(x$rows)
  runOk(judge, "QM_STEP_FAULT OFF")
  if (took > 3) faults <- c(faults, sprintf("ended %.3f s in", took))
  if (is.null(err)) faults <- c(faults, "no error")
  live <- isTRUE(count(conn, "SELECT COUNT(*) FROM big") == 40)
  committed <- FALSE
  if (live) {
    if (!grepl("[Error 531]", err, fixed = TRUE)) faults <- c(faults, "the fetch does not name its time-out")
    y <- run(conn, "{fn quelmark_commit}")
    if (!is.null(y$err)) faults <- c(faults, "the commit failed") else committed <- TRUE
    closeRows(y$rows)
  } else if (!(grepl("08S01", err, fixed = TRUE) && grepl("transaction", err, fixed = TRUE))) {
    faults <- c(faults, "the next request failed, and the ended call did not say the connection and its transaction are lost")
  }
  closeConn(conn)
  if (!committed) Sys.sleep(1.5)
  inn <- count(judge, sprintf("SELECT COUNT(*) FROM mk WHERE a = %d", n))
  if (!isTRUE(inn == (if (committed) 1 else 0))) faults <- c(faults, sprintf("the row is %s in", if (committed) "not" else ""))
  code <- if (is.null(err)) "no error" else paste(regmatches(err, gregexpr("\\[Error [0-9]+\\]", err))[[1]], collapse = " ")
  if (t == 0) {
    cat(sprintf("%s:timeout #%d (warm-up): %.3f s, %s\n", exchange, n, took, code))
    next
  }
  if (length(faults) == 0) passed <- passed + 1L else failed <- failed + 1L
  cat(sprintf("%s:timeout #%d: %.3f s, %s%s\n", exchange, n, took, code,
              if (length(faults)) paste0(" FAULT: ", paste(faults, collapse = "; ")) else ""))
}
closeConn(judge)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed == 0) 0 else 1)
