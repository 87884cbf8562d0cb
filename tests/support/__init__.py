"""What the project's Python tests share: the end-to-end harness (the tool as a child
process against a scripted broker on 127.0.0.1), the demo broker, and the summary of an
end-to-end run. Importable as `support` with tests/ on PYTHONPATH, which CTest and the
Makefile's targets set."""
