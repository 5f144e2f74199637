from quorvane.replay.cli import main

raise SystemExit(main())
