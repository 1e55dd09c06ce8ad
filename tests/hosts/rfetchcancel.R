# Calls of the R family ended in the middle of an exchange they wait on
# (exchange_cancel_sweep.sh, case r; the ctest hosts.r_fetch_ends): a
# fetch whose Continue answer the server holds (step fault hold on
# "CONTINUE", armed from a second connection), ended by the connection's
# request_timeout=1, by hwCancelRequest and by hwCloseConnection on the
# connection's handle from a second thread (rsecondthread.c, compiled code
# as an R package would hold it), and a request whose answer the server
# drips (a byte at a time), cut off by request_timeout. Each trial runs
# with auto-commit off after a row of its own went into mk. Judged: the
# call ends within 2 s of its ender (a close, which waits for the call it
# finds running: of the held answer's release, QM_XC_HOLD seconds, as the
# server's step-faults=MS); a fetch that answers an error hands out no
# rows (row count 0, byte count 0, no block); the held fetch answers its
# ender's error (531, 530; a close: 596 or 299, also when the held
# answer completed the fetch's block) and, but for a close, the next request works
# and the commit puts the row in (a second connection sees it); the dripped request says that the connection is
# lost (08S01) and that the open transaction ended, and the row is not in;
# a closed connection's row is not in. One line a trial (the first of each
# case a warm-up, not judged); the last line "N passed, N failed".
#   Rscript rfetchcancel.R <path of libquelmarksql.so> <trials> [<path of the rsecondthread library> [<case>...]]
# A case is <exchange>:<ender>: fetch:timeout, drip:timeout, fetch:cancel,
# fetch:close (the last two need the rsecondthread library); by default
# every case whose library is given.
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1])
trials <- if (length(args) > 1) as.integer(args[2]) else 3L
second <- if (length(args) > 2 && nzchar(args[3])) args[3] else ""
if (nzchar(second)) dyn.load(second)
cases <- if (length(args) > 3) args[4:length(args)] else
  c("fetch:timeout", "drip:timeout", if (nzchar(second)) c("fetch:cancel", "fetch:close"))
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
# The first failing fetch of the rows: its error (NULL at the end of the
# rows) and whether it handed out rows all the same (a row count, a byte
# count or a block beside its error).
fetchAll <- function(rows, desired = 100) {
  repeat {
    r <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), be8(desired), raw(8), raw(8))
    err <- takeText(r[[3]], r[[4]])
    n <- num8(r[[7]])
    if (!is.null(err)) {
      handed <- sprintf("row count %.0f, byte count %.0f, block %s", num8(r[[5]]), n,
                        if (isZero8(r[[8]])) "NULL" else "not NULL")
      return(list(err = err, rowsBeside = !(isZero8(r[[5]]) && n == 0 && isZero8(r[[8]])), handed = handed))
    }
    if (n > 0) takeBlock(n, r[[8]]) else return(list(err = NULL, rowsBeside = FALSE))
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
bigRows <- 120L
for (k in 1:bigRows) runOk(judge, sprintf("INSERT INTO big VALUES (%d, '%s')", k, strrep("x", 150)))

# The error each ender gives the call it ends.
wantCode <- c(timeout = "531", cancel = "530", close = "596|299")
passed <- 0L; failed <- 0L; n <- 0L
for (case in cases) for (t in 0:trials) {
  exchange <- sub(":.*", "", case); ender <- sub(".*:", "", case)
  n <- n + 1L
  faults <- character(0)
  conn <- connect(if (ender == "timeout") ',"request_timeout":"1"' else "")
  runOk(conn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}")
  runOk(conn, sprintf("INSERT INTO mk VALUES (%d)", n))
  t0 <- Sys.time()
  if (exchange == "fetch") {
    # The answer comes in slices of 300 bytes, each after a Continue: the
    # request's own call reads the first ones (its description), and the
    # fifth falls in the first fetch, after rows of its own.
    runOk(judge, "QM_STEP_FAULT hold 5 CONTINUE")
    x <- run(conn, "SELECT a, b FROM big ORDER BY a")
    if (ender != "timeout") .C("rsecondStart", conn, as.integer(if (ender == "cancel") 1 else 2), 300L)
    # A close's fetch asks for one row at a time: the held answer makes
    # the block whole, which the close took meanwhile.
    f <- if (is.null(x$err)) fetchAll(x$rows, if (ender == "close") 1 else 100) else list(err = x$err, rowsBeside = FALSE)
    err <- f$err
    if (isTRUE(f$rowsBeside)) faults <- c(faults, paste("the failed fetch handed out rows:", f$handed))
    if (ender != "timeout") {
      joined <- .C("rsecondJoin", integer(1))[[1]]
      if (joined != 0) faults <- c(faults, sprintf("the %s from the second thread failed", ender))
    }
  } else {
    runOk(judge, "QM_STEP_FAULT drip 1 INSERT INTO rc")
    x <- run(conn, sprintf("INSERT INTO rc VALUES (%d)", n))
    err <- x$err
  }
  took <- as.numeric(Sys.time() - t0, units = "secs")
  if (ender != "close") closeRows(x$rows)
  runOk(judge, "QM_STEP_FAULT OFF")
  # A close waits for the call it finds running: the fetch ends when the
  # held answer comes (after the server's hold, QM_XC_HOLD seconds).
  enderAt <- switch(ender, timeout = 1, cancel = 0.3, close = as.numeric(Sys.getenv("QM_XC_HOLD", "3")))
  if (took > enderAt + 2) faults <- c(faults, sprintf("ended %.3f s in", took))
  if (is.null(err)) faults <- c(faults, "no error")
  committed <- FALSE
  if (ender == "close") {
    # The close waits for the fetch it finds running, which drops its block
    # and answers the close (596), also when the held answer made the block
    # whole: it never hands the rows out as though they went on.
    if (!is.null(err) && !grepl(sprintf("\\[Error (%s)\\]", wantCode[["close"]]), err))
      faults <- c(faults, paste("the fetch does not name the close:", substr(sub("\n.*", "", err), 1, 200)))
  } else {
    live <- isTRUE(count(conn, "SELECT COUNT(*) FROM big") == bigRows)
    if (live) {
      if (!is.null(err) && !grepl(sprintf("[Error %s]", wantCode[[ender]]), err, fixed = TRUE))
        faults <- c(faults, sprintf("the %s does not name its %s", exchange, ender))
      y <- run(conn, "{fn quelmark_commit}")
      if (!is.null(y$err)) faults <- c(faults, "the commit failed") else committed <- TRUE
      closeRows(y$rows)
    } else if (!(grepl("08S01", err, fixed = TRUE) && grepl("transaction", err, fixed = TRUE))) {
      faults <- c(faults, "the next request failed, and the ended call did not say the connection and its transaction are lost")
    }
    closeConn(conn)
  }
  if (!committed) Sys.sleep(1.5)
  inn <- count(judge, sprintf("SELECT COUNT(*) FROM mk WHERE a = %d", n))
  if (!isTRUE(inn == (if (committed) 1 else 0))) faults <- c(faults, sprintf("the row is %s in", if (committed) "not" else ""))
  code <- if (is.null(err)) "no error" else paste(regmatches(err, gregexpr("\\[Error [0-9]+\\]", err))[[1]], collapse = " ")
  if (t == 0) {
    cat(sprintf("%s #%d (warm-up): %.3f s, %s\n", case, n, took, code))
    next
  }
  if (length(faults) == 0) passed <- passed + 1L else failed <- failed + 1L
  cat(sprintf("%s #%d: %.3f s, %s%s\n", case, n, took, code,
              if (length(faults)) paste0(" FAULT: ", paste(faults, collapse = "; ")) else ""))
}
closeConn(judge)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed == 0) 0 else 1)
