import { memo } from "react";
import type { RecentScreenshot } from "../bridge";

interface Props {
  shots: RecentScreenshot[];
  onDelete: (clientId: string) => void;
}

/**
 * The queued screenshots as tiles. The status poll redraws the tracking screen every second;
 * the list itself only changes when the queue does, so the tiles are left alone until then.
 */
export const RecentShots = memo(function RecentShots({ shots, onDelete }: Props) {
  if (shots.length === 0) return null;
  return (
    <section className="shots-section" aria-labelledby="shots-label">
      <div className="section-label" id="shots-label">
        Recent screenshots
      </div>
      <div className="shots">
        {shots.map((shot) => (
          <div className="shot" key={shot.client_id} title={shot.activity_pct + "% active"}>
            <img src={shot.data_url} alt="" />
            <button
              type="button"
              className="shot-delete"
              title="Delete this screenshot (voids its time)"
              aria-label="Delete this screenshot (voids its time)"
              onClick={(event) => {
                // The next tile slides under the pointer as soon as this one goes, so the second
                // click of a double click would delete a screenshot the user never aimed at.
                if (event.detail < 2) onDelete(shot.client_id);
              }}
            >
              ×
            </button>
            <span className="shot-badge">{shot.activity_pct + "%"}</span>
          </div>
        ))}
      </div>
    </section>
  );
});
