"""The replay tool (`quorvane replay`): traces, cost models, the peer
policies it compares with, and its plots."""
