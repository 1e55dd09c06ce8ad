"""Simulated Quelmark database server (test-only).

Written independently of the driver's C++ protocol code: its own message and
parcel codec, its own server side of the QM2 logon mechanism and message
protection, SQL on SQLite.
"""
